"""Benchmark of near_interface against the methods users would pick instead.

Run `bash benchmarks/peers/run.sh` from the repository root; see __main__.py.
"""
