#!/usr/bin/env python3
"""The memory-effect experiment; scripts/effect builds the program and starts
this. The experiment itself is the package velkutra_effect beside it."""
import sys

from velkutra_effect.cli import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
