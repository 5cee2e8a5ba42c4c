"""Sommerfeld-type spectral integrals across a planar interface between two media."""

from near_interface import _near_interface_accel

__all__ = ["_near_interface_accel"]
