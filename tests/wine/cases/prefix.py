"""The suite's Wine prefix: made once, kept for later runs."""
import time

from wine_suite import case, check


@case("prefix", timeout=240, setup=True)
def prefix(s):
    s.run(["wineserver", "-k"], timeout=30)
    if not (s.prefix / "system.reg").exists():
        start = time.monotonic()
        r = s.run(["wineboot", "-i"], timeout=200)
        check(r.rc == 0 and not r.timed_out, "wineboot -i made the prefix", r)
        check(not s.run(["wineserver", "-w"], timeout=120).timed_out, "the new prefix settled")
        s.note(f"prefix made in {time.monotonic() - start:.1f} s: {s.prefix}")
    else:
        s.note(f"prefix kept from an earlier run: {s.prefix}")
    # The relay trace, when asked for, shows only MessageBoxA: its text, caption and flags.
    r = s.wine("reg", ["add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/t", "REG_SZ",
                       "/d", "user32.MessageBoxA", "/f"], timeout=60)
    check(r.rc == 0, "relay trace limited to MessageBoxA", r)
    r = s.wine("cmd", ["/c", "echo", "ready"], timeout=60)
    check(r.rc == 0 and r.text.strip() == "ready", "a program runs in the prefix", r)
    s.note(s.run(["wine", "--version"], timeout=30).text.strip())
