"""The log set-up of vxDAQServer: once per object, the folder given before the start, no doubled sinks."""
from conftest import run_python


def test_log_set_up(tmp_path):
    folder = tmp_path / "logs"
    home = tmp_path / "home"
    home.mkdir()
    result = run_python(f"""
        import os
        from conftest import Peer
        import oxmira.core as core
        peer = Peer("--front", "binmsg", "--devices", "dev1234")
        try:
            first = core.vxDAQServer("127.0.0.1", peer.port, 6)
            first.setDebugLogpath({str(folder)!r})
            assert first.getDebugLogpath() == {str(folder)!r}
            first.setDebugLevel(2)
            first.setDebugLevelConsole(2)
            first.setDebugLevelFile(2)
            try:
                first.setDebugLevel(2, "Console")
                raise SystemExit("a sink name is case-sensitive")
            except core.errors.CoreError as e:
                assert str(e) == "Illegal sink: 'Console'", str(e)
            second = core.vxDAQServer("127.0.0.1", peer.port, 6)
            second.setDebugLevel(2, "all")
            second.writeDebugLog(4, "marker-after-second-start")
            del first, second
        finally:
            peer.close()
        """, env={"HOME": str(home)})
    assert result.returncode == 0, result.stderr
    console = result.stdout + result.stderr
    assert console.count("marker-after-second-start") == 1, console
    logged = "".join(p.read_text(errors="replace") for p in folder.rglob("*") if p.is_file())
    assert logged.count("marker-after-second-start") == 1, logged
