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


def test_values_a_module_changes_on_set_reach_a_user_with_the_default_logging():
    # Logging is off until a caller starts it: the module still tells which value it stored instead.
    result = run_python("""
        from conftest import Peer
        import oxmira.core as core
        peer = Peer("--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN")
        try:
            server = core.vxDAQServer("127.0.0.1", peer.port, 6)
            sweeper = server.sweep()
            sweeper.set("device", "dev1234")
            stored = []
            for path, value in [("samplecount", 10.7), ("samplecount", -3), ("xmapping", 7), ("samplecount", 50)]:
                sweeper.set(path, value)
                stored.append(sweeper.getInt(path))
            print("stored", stored)
            sweeper.clear()
            del sweeper, server
        finally:
            peer.close()
        """)
    assert result.returncode == 0, result.stderr
    assert "stored [10, 2, 1, 50]" in result.stdout, result.stdout
    warnings = [line for line in result.stderr.splitlines() if line.startswith("Warning: Module parameter")]
    assert warnings == ["Warning: Module parameter /samplecount truncated from 10.7 to 10",
                        "Warning: Module parameter /samplecount clamped from -3 to 2",
                        "Warning: Module parameter /xmapping clamped from 7 to 1"], result.stderr
