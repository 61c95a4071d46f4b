# Hypothesis runs derandomized by default, so a CI run is reproducible and a failure seen once is
# seen again; QOR_HYPOTHESIS_EXPLORE=1 draws fresh examples for a search on a developer's machine.
import os

from hypothesis import settings

settings.register_profile("reproducible", derandomize=True)
settings.register_profile("explore", derandomize=False)
settings.load_profile("explore" if os.environ.get("QOR_HYPOTHESIS_EXPLORE") == "1" else "reproducible")
