"""Query stack server: the infobases in querydb.config.json, credentials from the environment."""

__version__ = "0.1.0"
