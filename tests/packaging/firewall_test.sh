#!/usr/bin/env bash
# The firewalld service and the ufw application profile, read by the tools'
# own readers where they are installed (firewalld's Python module; ufw's):
# valid, and opening exactly the three default ports with the right
# protocols. The texts that tell a user how to open them (the help pane, the
# man page, the README) name the same commands and ports. Changes no firewall.
# Usage: firewall_test.sh SOURCE_DIR
set -euo pipefail
src=$1
command -v python3 >/dev/null || { echo "SKIPPED: python3 is not installed"; exit 77; }
# Debian's own interpreter, which sees the distribution's modules.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
exec "$py" - "$src" <<'PY'
import configparser, gettext, os, re, shutil, sys, tempfile
import xml.etree.ElementTree as ET

src = sys.argv[1]
problems = []
header = open(f"{src}/persist/settings_store.h", encoding="utf-8").read()
p = int(re.search(r"defaultPort = (\d+);", header).group(1))
want = {(str(p), "tcp"), (str(p + 1), "udp"), (str(p - 1), "tcp")}

# ---- firewalld ----
xml = f"{src}/packaging/firewall/tessora.xml"
try:
    from firewall.core.io.service import service_reader
except ImportError:
    service_reader = None
if service_reader:
    service = service_reader("tessora.xml", os.path.dirname(xml))
    # Raises on a port, protocol or element firewalld does not take.
    service.check_config_dict(service.export_config_dict(), {"services": {}})
    short, ports = service.short, {tuple(x) for x in service.ports}
    print("firewalld service: checked with firewalld's reader")
else:
    root = ET.parse(xml).getroot()
    if root.tag != "service" or any(e.tag not in ("short", "description", "port") for e in root):
        problems.append("the firewalld service has other elements than short, description and port")
    short = root.findtext("short") or ""
    ports = {(e.get("port"), e.get("protocol")) for e in root.iter("port")}
    print("firewalld service: parsed as XML (firewalld's Python module is not installed)")
if short != "Tessora":
    problems.append(f"the firewalld service's short name is {short!r}")
if ports != want:
    problems.append(f"the firewalld service opens {sorted(ports)}, the default ports are {sorted(want)}")

# ---- ufw ----
profile = f"{src}/packaging/firewall/tessora.ufw"
folder = tempfile.mkdtemp()
try:
    shutil.copy(profile, f"{folder}/tessora")  # the installed name
    try:
        gettext.install("ufw")
        import ufw.applications as apps
    except ImportError:
        apps = None
    if apps:
        profiles = apps.get_profiles(folder)  # skips, with a warning, what it cannot use
        entry = profiles.get("Tessora")
        if entry is None:
            problems.append(f"ufw does not take the profile Tessora (it read {sorted(profiles)})")
        print("ufw profile: checked with ufw's reader")
    else:
        # ufw's rules: an INI file; a name that starts with a letter or digit,
        # is no number, no "all" and no service of /etc/services; title,
        # description and ports all given; ports as PORT[:PORT][,PORT]/PROTO.
        ini = configparser.RawConfigParser()
        ini.read(f"{folder}/tessora")
        entry = dict(ini["Tessora"]) if ini.has_section("Tessora") else None
        services = open("/etc/services").read() if os.path.exists("/etc/services") else ""
        if entry is None:
            problems.append(f"the ufw profile has no section [Tessora] ({ini.sections()})")
        elif re.search(r"^Tessora\s", services, re.M | re.I):
            problems.append("Tessora is a name in /etc/services: ufw would skip the profile")
        else:
            for field in ("title", "description", "ports"):
                if not entry.get(field):
                    problems.append(f"the ufw profile has no {field}")
            for part in entry.get("ports", "").split("|"):
                if not re.fullmatch(r"\d+([:,]\d+)*/(tcp|udp)", part):
                    problems.append(f"ufw cannot read the port {part!r}")
        print("ufw profile: parsed by ufw's rules (ufw is not installed)")
    if entry:
        got = {tuple(x.split("/")) for x in entry["ports"].split("|")}
        if got != want:
            problems.append(f"the ufw profile opens {sorted(got)}, the default ports are {sorted(want)}")
finally:
    shutil.rmtree(folder)

# ---- what the user is told ----
for path in ("ui/qml/HelpPane.qml", "packaging/tessora.1.scd.in", "README.md"):
    text = open(f"{src}/{path}", encoding="utf-8").read()
    for said in ("sudo ufw allow Tessora", "firewall-cmd --add-service=tessora", str(p), str(p + 1), str(p - 1)):
        if said not in text:
            problems.append(f"{path} does not say {said}")

if problems:
    print("\n".join("FAIL: " + x for x in problems))
    sys.exit(1)
print("ok: firewall rules")
PY
