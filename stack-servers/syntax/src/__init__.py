"""Syntax-help stack server: indexes a platform help file and searches it."""

__version__ = "0.1.0"
