"""Configuration-metadata stack server: serves registered XML exports of 1C configurations."""

__version__ = "0.1.0"
