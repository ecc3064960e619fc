"""zantrel_check under Wine: camera against the camera stand-in, install against the server
registered in the prefix (both registry views), engine with the 32-bit build, each with its
--json report; and a broken installation that install must find."""
import json
import shutil
import subprocess

from wine_suite import case, check, windows_path


def report(s, result, what):
    check(not result.timed_out, f"{what}: finished", result)
    try:
        return json.loads(result.out.decode("utf-8", "replace"))
    except ValueError:
        check(False, f"{what}: a JSON report", result)


def problems(doc):
    return sorted(c["name"] for c in doc["checks"] if c["status"] == "problem")


@case("check.camera", timeout=120)
def camera(s):
    r = s.wine(s.win64 / "zantrel_check.exe", ["camera", windows_path(s.win64 / "VKMCD64D.DLL"), "--write", "--json"],
               timeout=90)
    doc = report(s, r, "zantrel_check camera")
    check(r.rc == 0 and problems(doc) == [], "every camera check passes under Wine", r)
    r = s.wine(s.win64 / "zantrel_check.exe", ["camera", windows_path(s.win64 / "VKMCD64D.DLL"), "--json"],
               env={"VKMCD_SIM_INITIALIZED": "1"}, timeout=90)
    doc = report(s, r, "zantrel_check camera, camera initialised at load")
    check(r.rc == 1 and problems(doc) == ["GetPixelSize before Initialize", "I2C before Initialize"],
          "an SDK initialised at load is found", r)
    s.note(f"camera: {doc['summary']['checks']} checks")


@case("check.install", timeout=180)
def install(s):
    server = s.work / "server"
    server.mkdir(parents=True)
    for name in ("IFZantrel.exe", "IFZantrel.tlb", "IFZantrel.dll"):
        shutil.copy2(s.win32 / name, server / name)
    subprocess.run([str(s.linux64 / "zantrel_instrument_tool"), "folder", str(s.work / "instrument")], check=True,
                   capture_output=True)
    config = windows_path(s.work / "instrument" / "zantrel.cfg")
    r = s.wine(server / "IFZantrel.exe", ["/RegServer"], timeout=60)
    check(r.rc == 0, "IFZantrel.exe /RegServer", r)
    r = s.wine(s.win64 / "zantrel_check.exe", ["install", "--config", config, "--json"], timeout=90)
    doc = report(s, r, "zantrel_check install")
    check(r.rc == 0 and problems(doc) == [], "every install check passes under Wine", r)
    found = {c["name"]: c["found"] for c in doc["checks"]}
    check("(32-bit view)" in found["server registration"], "the registration found in the 32-bit view", r)
    (server / "IFZantrel.dll").unlink()
    r = s.wine(s.win64 / "zantrel_check.exe", ["install", "--config", config, "--json"], timeout=90)
    doc = report(s, r, "zantrel_check install without the engine")
    check(r.rc == 1 and problems(doc) == ["engine"], "the missing engine is found", r)
    r = s.wine(server / "IFZantrel.exe", ["/UnregServer"], timeout=60)
    r = s.wine(s.win64 / "zantrel_check.exe", ["install", "--json"], timeout=90)
    doc = report(s, r, "zantrel_check install, unregistered")
    check(r.rc == 1 and problems(doc) == ["server registration"], "the missing registration is found", r)


@case("check.engine", timeout=120)
def engine(s):
    r = s.wine(s.win32 / "zantrel_check.exe", ["engine", windows_path(s.win32 / "IFZantrel.dll"), "--thread-safe",
                                               "--json"], timeout=90)
    doc = report(s, r, "zantrel_check engine (32-bit)")
    check(r.rc == 0 and problems(doc) == [], "every engine check passes under Wine", r)
