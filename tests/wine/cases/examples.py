"""The example programs on scripted inputs: the Windows build's standard output is the Linux
build's, byte for byte, once each \\n is written as \\r\\n (the C runtime's text mode)."""
from wine_suite import case, check, check_equal, crlf

# (name, environment, standard input); the same cases the Linux tests script.
GRATINGCONSOLE = [
    ("one device, Enter leaves", {}, b"\n"),
    ("three devices: 4 refused, 2 chosen, description", {"QUILLON_SIM_DEVICES": "3"}, b"421\n"),
    ("0 at the main menu counts the devices again", {"QUILLON_SIM_DEVICES": "3"}, b"103\n"),
    ("description screen again and back", {}, b"1x0\n"),
    ("turret 9 refused, turret 2 taken", {}, b"219x20\n"),
    ("grating screen on a two-grating turret", {}, b"2122202322\n"),
    ("no turret", {"QUILLON_SIM_NO_TURRET": "1"}, b"20\n"),
    ("grating and detector offsets, a number that is not one", {}, b"24\n60000\n4-120\n5abc def\n5  250 steps\n\n"),
    ("wavelengths and zero order", {}, b"31\n500\n1\n99999\n1\nfast\n2\n023\n"),
    ("failed wavelength reset", {"QUILLON_SIM_FAIL": "WavelengthReset=20201"}, b"23\n"),
    ("failed grating query in every screen", {"QUILLON_SIM_FAIL": "GetGrating=20201"}, b"247\n03\n"),
    ("no wavelength drive", {"QUILLON_SIM_NO_WAVELENGTH": "1"}, b"3x\n"),
    ("failed initialisation waits for a key", {"QUILLON_SIM_FAIL": "Initialize=20201"}, b"x"),
    ("no device", {"QUILLON_SIM_DEVICES": "0"}, b""),
    ("end of input while choosing a device", {"QUILLON_SIM_DEVICES": "2"}, b""),
    ("a key above 127", {}, b"\xb1\n"),
]

CAMERA_DEMOS = [
    ("postprocess_demo", {}),
    ("postprocess_demo", {"VKMCD_SIM_FETCH_FAILS": "1"}),
    ("postprocess_demo", {"VKMCD_SIM_FAIL": "Initialize=20001"}),
    ("rtprocess_demo", {}),
    ("rtprocess_demo", {"VKMCD_SIM_READBACK_FAILS": "20013"}),
    ("rtprocess_demo", {"VKMCD_SIM_READBACK_FAILS": "20013", "VKMCD_SIM_READBACK_WRITES": "1"}),
]


def compare(s, program, cases, timeout):
    jobs = []
    for name, env, data in cases:
        jobs.append(lambda env=env, data=data: s.run([s.linux64 / program], input=data, env=env, timeout=timeout))
        jobs.append(lambda env=env, data=data: s.wine(s.win64 / f"{program}.exe", input=data, env=env, timeout=timeout))
    results = s.parallel(jobs)
    for i, (name, _, _) in enumerate(cases):
        linux, windows = results[2 * i], results[2 * i + 1]
        check(not linux.timed_out, f"{program} [{name}] on Linux", linux)
        check(windows.rc == linux.rc and not windows.timed_out, f"{program} [{name}] under Wine: exit code", windows)
        check_equal(windows.out, crlf(linux.out), f"{program} [{name}]: Windows output against the Linux one")
    s.note(f"{program}: {len(cases)} scripts, outputs identical after the line-end translation")


@case("examples.gratingconsole", timeout=120)
def gratingconsole(s):
    compare(s, "gratingconsole", GRATINGCONSOLE, timeout=60)


@case("examples.camera_demos", timeout=90)
def camera_demos(s):
    for program in ("postprocess_demo", "rtprocess_demo"):
        compare(s, program, [(f"{program} {env}", env, b"") for p, env in CAMERA_DEMOS if p == program], timeout=60)
