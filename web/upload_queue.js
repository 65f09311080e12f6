  // The upload queue of both upload pages: a row per file, a few files at a
  // time, the two pickers. The page defines `el` and, before this, UPLOAD:
  //   preparing       the row's text while the file waits its turn
  //   target(name)    where the file is posted whole
  //   prepare(file, send, fail)  hands the body to send(body) or a text to fail(text)
  //   answered(xhr)   the row's text when the answer came
  //   unknownProgress the row's text for progress without a total, or null to keep it
  //   afterBody(xhr, row, settle)  optional: the body is out, the answer not yet in
  //   lostAfterBody   optional: the row's text when the connection fails after the body went out
  //   accepting()     optional: false while the page takes no files
  //   tus             optional, resumable uploads: { create(): the creation address,
  //                   at(path): an upload's address as requested, key: whose uploads,
  //                   meta: more [key, value] pairs for the upload's metadata }
  //   done(xhr)       with tus: [percent, text] once the server has every byte
  //   saving          optional, with tus: the row's text while the last piece is being saved
  // With tus (and a server that offers it) a file goes in pieces and survives
  // lost connections and reloads; otherwise it is posted whole to target(name).
  var uploads = document.getElementById("uploads");

  function uploadRow(name) {
    var row = el("div", "row");
    var bar = el("div", "bar");
    var fill = el("div", "fill");
    var st = el("div", "st");
    bar.appendChild(fill);
    row.appendChild(el("b", "name", name));
    row.appendChild(bar);
    row.appendChild(st);
    uploads.insertBefore(row, uploads.firstChild);
    return {
      show: function (pct, text) {
        fill.style.width = pct + "%";
        st.textContent = text;
      },
      text: function (text) { st.textContent = text; }
    };
  }

  // A few at a time: a folder of photos read into memory all at once would
  // exhaust a phone, and requests queued in the browser would time out unsent.
  var RUNNING_MAX = 3;
  var waiting = [];
  var running = 0;

  function pump() {
    while (running < RUNNING_MAX && waiting.length) {
      var next = waiting.shift();
      running++;
      upload(next.file, next.name, next.row, function () {
        running--;
        pump();
      });
    }
  }

  function upload(file, name, row, finished) {
    var type = file.type || "application/octet-stream";
    var over = false;
    function done() {
      if (over) return;
      over = true;
      finished();
    }
    whenTusKnown(function (offered) {
      UPLOAD.prepare(file, offered ? function (body) { resumable(file, name, body, row, done); } : send, function (text) {
        row.show(0, text);
        done();
      });
    });

    function send(body) {
      var xhr = new XMLHttpRequest();
      var settled = false;
      var bodySent = false;
      function settle(pct, text) {
        if (settled) return;
        settled = true;
        row.show(pct, text);
      }
      xhr.open("POST", UPLOAD.target(name));
      xhr.setRequestHeader("Content-Type", type);
      xhr.timeout = 20 * 60 * 1000;
      xhr.upload.onprogress = function (e) {
        if (settled || bodySent) return;
        if (e.lengthComputable && e.total > 0) {
          var pct = Math.min(99, Math.round(e.loaded / e.total * 100));
          row.show(pct, pct + "%");
        } else if (UPLOAD.unknownProgress != null) {
          row.text(UPLOAD.unknownProgress);
        }
      };
      if (UPLOAD.afterBody) {
        xhr.upload.onload = function () {
          bodySent = true;
          if (!settled) UPLOAD.afterBody(xhr, row, settle);
        };
      }
      xhr.onload = function () {
        var answer = UPLOAD.answered(xhr);
        settle(answer[0], answer[1]);
      };
      xhr.onerror = function () {
        if (bodySent && UPLOAD.lostAfterBody) settle(100, UPLOAD.lostAfterBody);
        else settle(0, "网络中断，请再试一次");
      };
      xhr.ontimeout = function () {
        // The body went out: the computer may well have it; sending it again would make a copy.
        if (bodySent && UPLOAD.lostAfterBody) settle(100, UPLOAD.lostAfterBody);
        else settle(0, "等太久了，请再试一次");
      };
      xhr.onloadend = done;
      xhr.send(body);
    }
  }

  // ---- resumable uploads (tus 1.0.0) ----

  var TUS = "1.0.0";
  var RECONNECTING = "网络中断，正在重连…";
  // Each piece takes about PIECE_MS at the rate the last one went: short
  // enough that the bar, which counts what the server confirmed, moves
  // steadily; long enough that a piece's round trip costs no throughput.
  // The largest is large: a piece is a slice the browser streams from the
  // file, and a cut costs only what was in flight (the server keeps the rest),
  // while on a fast link pieces of 64 MiB spent a fifth of the time waiting.
  var PIECE_FIRST = 1024 * 1024;
  var PIECE_MIN = 256 * 1024;
  var PIECE_MAX = 1024 * 1024 * 1024;
  var PIECE_MS = 1000;
  // Silence this long means the connection is gone even if nobody said so.
  var STALL_MS = 20 * 1000;
  var SAVE_STALL_MS = 60 * 1000;
  var BACKOFF_MS = [500, 1000, 2000, 4000, 8000, 15000];
  var CREATIONS_MAX = 3;

  // Retries waiting out their back-off; the network or the screen coming back wakes them at once.
  var sleepers = [];
  function later(ms, fn) {
    var woken = false;
    var timer = null;
    function wake() {
      if (woken) return;
      woken = true;
      clearTimeout(timer);
      sleepers = sleepers.filter(function (s) { return s !== wake; });
      fn();
    }
    timer = setTimeout(wake, ms);
    sleepers.push(wake);
  }
  function wakeAll() {
    sleepers.slice().forEach(function (wake) { wake(); });
  }
  window.addEventListener("online", wakeAll);
  document.addEventListener("visibilitychange", function () {
    if (!document.hidden) wakeAll();
  });

  // Whether the server offers tus, asked once (OPTIONS); a server that answers
  // without it gets whole files, one that cannot be reached (or is busy) is asked again.
  var tusOffered = null;
  var tusWaiting = [];
  function whenTusKnown(fn) {
    if (!UPLOAD.tus) {
      fn(false);
    } else if (tusOffered !== null) {
      fn(tusOffered);
    } else {
      tusWaiting.push(fn);
      if (tusWaiting.length === 1) askTus(0);
    }
  }
  function askTus(tries) {
    function known(offered) {
      tusOffered = offered;
      var waiting = tusWaiting;
      tusWaiting = [];
      waiting.forEach(function (fn) { fn(offered); });
    }
    function again() {
      later(BACKOFF_MS[Math.min(tries, BACKOFF_MS.length - 1)], function () { askTus(tries + 1); });
    }
    fetch(UPLOAD.tus.create().split("?")[0], { method: "OPTIONS", headers: { "Tus-Resumable": TUS }, cache: "no-store" })
      .then(function (r) {
        var versions = (r.headers.get("Tus-Version") || "").split(",").map(function (v) { return v.trim(); });
        if (r.status === 503) again();
        else known(r.ok && versions.indexOf(TUS) >= 0);
      }, again);
  }

  function base64(text) {
    var bytes = new TextEncoder().encode(text);
    var s = "";
    for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
  }

  function metadata(file) {
    var pairs = [["filename", file.name], ["filetype", file.type || "application/octet-stream"],
      ["lastModified", String(file.lastModified)]];
    if (file.webkitRelativePath) pairs.push(["relativePath", file.webkitRelativePath]);
    return pairs.concat(UPLOAD.tus.meta || []).map(function (p) { return p[0] + " " + base64(p[1]); }).join(",");
  }

  function readable(blob, then) {
    var reader = new FileReader();
    reader.onload = function () { then(true); };
    reader.onerror = function () { then(false); };
    try {
      reader.readAsArrayBuffer(blob.slice(0, 1));
    } catch (e) {
      then(false);
    }
  }

  // A Location as a path on this server: absolute addresses lose their origin, relative ones
  // go beside the creation address.
  function pathOf(at) {
    var absolute = /^[a-z][a-z0-9+.-]*:\/\/[^\/?#]*(.*)$/i.exec(at);
    if (absolute) return absolute[1] || "/";
    if (at.charAt(0) === "/") return at;
    var create = UPLOAD.tus.create().split("?")[0];
    return create.slice(0, create.lastIndexOf("/") + 1) + at;
  }

  // One file against one upload of the server's. Its address is kept under
  // the file's name, size and time, so that picking the same file after a
  // reload or in a new tab continues it; a lost connection asks the server
  // how far it got (HEAD) and goes on from there.
  function resumable(file, name, body, row, finished) {
    var size = body.size;
    var key = "tessoraUpload\n" + UPLOAD.tus.key + "\n" + name + "\n" + file.size + "\n" + file.lastModified;
    var path = null;
    var offset = 0;
    var piece = PIECE_FIRST;
    var failures = 0;
    var creations = 0;
    // Every byte went out once: an upload gone after that was most likely completed.
    var wholeSent = false;
    var over = false;

    function end(answer) {
      if (over) return;
      over = true;
      row.show(answer[0], answer[1]);
      finished();
    }
    function recall() {
      try { return localStorage.getItem(key); } catch (e) { return null; }
    }
    function remember() {
      try { localStorage.setItem(key, path); } catch (e) {}
    }
    function forget() {
      try { if (localStorage.getItem(key) === path) localStorage.removeItem(key); } catch (e) {}
    }
    function percent() {
      return size > 0 ? Math.min(99, Math.round(offset / size * 100)) : 0;
    }
    function progress() {
      row.show(percent(), percent() + "%");
    }
    function complete(xhr) {
      forget();
      end(UPLOAD.done(xhr));
    }
    function refused(xhr) {
      end(UPLOAD.answered(xhr));
    }
    function retry(fn) {
      row.show(percent(), RECONNECTING);
      later(BACKOFF_MS[Math.min(failures++, BACKOFF_MS.length - 1)], fn);
    }
    // The upload is gone (expired, or finished by another tab): a new one, a few times at most.
    function gone(xhr) {
      forget();
      if (wholeSent && UPLOAD.lostAfterBody) end([100, UPLOAD.lostAfterBody]);
      else again(xhr);
    }
    // A creation's answer says why the server will not go on (refusing all, no room, a void code).
    function again(xhr) {
      if (creations >= CREATIONS_MAX) refused(xhr);
      else create();
    }

    // One request at a time per file: the next starts once this one has ended.
    function request(method, to, headers, content, answered, lost) {
      var xhr = new XMLHttpRequest();
      var stall = null;
      var loaded = false;
      function wait(ms) {
        clearTimeout(stall);
        stall = setTimeout(function () { xhr.abort(); }, ms);
      }
      xhr.open(method, to);
      xhr.setRequestHeader("Tus-Resumable", TUS);
      for (var h in headers) xhr.setRequestHeader(h, headers[h]);
      xhr.upload.onprogress = function () { wait(STALL_MS); };
      xhr.upload.onload = function () {
        wait(SAVE_STALL_MS);
        if (content && offset + content.size === size) {
          wholeSent = true;
          if (UPLOAD.saving) row.show(99, UPLOAD.saving);
        }
      };
      xhr.onload = function () { loaded = true; };
      xhr.onloadend = function () {
        clearTimeout(stall);
        if (loaded) answered(xhr);
        else lost(xhr);
      };
      wait(STALL_MS);
      xhr.send(content);
    }

    function create() {
      creations++;
      var headers = { "Upload-Length": String(size), "Upload-Metadata": metadata(file) };
      request("POST", UPLOAD.tus.create(), headers, null, function (xhr) {
        var at = xhr.getResponseHeader("Location");
        if (xhr.status === 201 && at) {
          path = pathOf(at);
          remember();
          failures = 0;
          offset = 0;
          if (size === 0) complete(xhr);
          else send();
        } else if (xhr.status === 503) {
          retry(create);
        } else {
          refused(xhr);
        }
      }, function () { retry(create); });
    }

    function ask() {
      request("HEAD", UPLOAD.tus.at(path), {}, null, function (xhr) {
        var length = xhr.getResponseHeader("Upload-Length");
        var got = Number(xhr.getResponseHeader("Upload-Offset"));
        if (xhr.status === 200 || xhr.status === 204) {
          // Another file under the same name, size and time: not ours to continue.
          if ((length !== null && Number(length) !== size) || !(got >= 0 && got <= size)) {
            gone(xhr);
            return;
          }
          // The back-off grows only while nothing moves.
          if (got > offset) failures = 0;
          offset = got;
          if (offset === size) complete(xhr);
          else send();
        } else if (xhr.status === 503) {
          retry(ask);
        } else if (xhr.status === 404 || xhr.status === 410) {
          gone(xhr);
        } else {
          again(xhr);
        }
      }, function () { retry(ask); });
    }

    function send() {
      var from = offset;
      var content = body.slice(from, Math.min(size, from + piece));
      var began = Date.now();
      progress();
      var headers = { "Upload-Offset": String(from), "Content-Type": "application/offset+octet-stream" };
      request("PATCH", UPLOAD.tus.at(path), headers, content, function (xhr) {
        var got = Number(xhr.getResponseHeader("Upload-Offset"));
        if ((xhr.status === 204 || xhr.status === 200) && got > from && got <= size) {
          failures = 0;
          offset = got;
          var ms = Math.max(1, Date.now() - began);
          piece = Math.max(PIECE_MIN, Math.min(PIECE_MAX, Math.round((got - from) * PIECE_MS / ms)));
          if (offset === size) complete(xhr);
          else send();
        } else if (xhr.status === 409 || xhr.status === 503 || xhr.status === 204 || xhr.status === 200) {
          // Not where the server is (a piece that landed unanswered, the old connection's piece
          // still running there, another tab): ask it again after a pause.
          retry(ask);
        } else if (xhr.status === 404 || xhr.status === 410) {
          gone(xhr);
        } else {
          refused(xhr);
        }
      }, function () {
        // A file changed or gone since it was picked fails as a lost connection would.
        readable(content, function (ok) {
          if (ok) {
            retry(ask);
            return;
          }
          // Nothing more can come for it: the server need not keep the part.
          forget();
          request("DELETE", UPLOAD.tus.at(path), {}, null, function () {}, function () {});
          end([0, "读不出这个文件"]);
        });
      });
    }

    path = recall();
    if (path) ask();
    else create();
  }

  function uploadAll(files) {
    if (UPLOAD.accepting && !UPLOAD.accepting()) return;
    for (var i = 0; i < files.length; i++) {
      var name = files[i].webkitRelativePath || files[i].name;
      var row = uploadRow(name);
      row.show(0, UPLOAD.preparing);
      waiting.push({ file: files[i], name: name, row: row });
    }
    pump();
  }

  ["pickFiles", "pickFolder"].forEach(function (inputId) {
    var input = document.getElementById(inputId);
    input.addEventListener("change", function () {
      var files = Array.prototype.slice.call(input.files || []);
      // Cleared so that picking the same file again still fires "change".
      input.value = "";
      uploadAll(files);
    });
  });
