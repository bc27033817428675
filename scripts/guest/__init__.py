"""The emulated x86-64 guest that runs 32-bit Wine where the host's kernel
runs no 32-bit code: its image, its machine, and commands run inside it."""
