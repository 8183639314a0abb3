"""Plans: searches for a smaller model within the allowed metric drop."""

# The manual plans register their plan types with ManualConfig when their module loads; loading them
# with the package keeps the registry complete without manual_config importing its own users.
from tarvelo.plans import manual_plan as _manual_plan  # noqa: E402,F401
