"""Describe the compiled module: its documentation, attributes and functions."""

from near_interface import _near_interface_accel as accel


def main():
    print(accel.__doc__)
    for name in sorted(vars(accel)):
        if name.startswith("_"):
            continue
        value = getattr(accel, name)
        if callable(value):
            print(f"\n{name}:\n{value.__doc__}")
        else:
            print(f"{name} = {value!r}")


if __name__ == "__main__":
    main()
