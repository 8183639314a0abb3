"""tarvelo: optimization engine for trained deep networks.

Nothing is imported at package load: loading ``tarvelo.logdesk`` sets the process up (engine
home, log file, root logger), which must only happen when an engine module is really used.
"""

__all__ = ["__version__", "Job", "Tarvelo"]


def __getattr__(name):
    if name == "__version__":
        from importlib.metadata import version

        return version("tarvelo-engine")
    if name in ("Job", "Tarvelo"):
        from tarvelo import job

        return getattr(job, name)
    raise AttributeError(f"module 'tarvelo' has no attribute {name!r}")
