  // The upload queue of both upload pages: a row per file, a few files at a
  // time, the two pickers. The page defines `el` and, before this, UPLOAD:
  //   preparing       the row's text while the file waits its turn
  //   target(name)    where the file is posted
  //   prepare(file, send, fail)  hands the body to send(body) or a text to fail(text)
  //   answered(xhr)   the row's text when the answer came
  //   unknownProgress the row's text for progress without a total, or null to keep it
  //   afterBody(xhr, row, settle)  optional: the body is out, the answer not yet in
  //   lostAfterBody   optional: the row's text when the connection fails after the body went out
  //   accepting()     optional: false while the page takes no files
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
    UPLOAD.prepare(file, send, function (text) {
      row.show(0, text);
      done();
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
