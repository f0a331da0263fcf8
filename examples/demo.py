"""The system's main job, as far as it exists: load the native core and show what it offers."""
import oxmira.core as core


def main() -> None:
    print(f"oxmira.core {core.__version__} (commit {core.__commit__})")
    print(f"native module: {core._core.__file__}")
    names = sorted(n for n in dir(core._core) if not n.startswith("__"))
    print(f"offers {len(names)} names:")
    for name in names:
        print(f"  {name}")


if __name__ == "__main__":
    main()
