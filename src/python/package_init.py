"""The vorlix package: its extension module is vorlix.core."""
