# SPDX-License-Identifier: MIT
"""The tests behind every verdict: a claim about a ratio, its interval, and
Holm's correction over all the claims of one report.

A ratio's claim is one of three: above the band, below it, or inside it,
whichever its estimate suggests. The claim holds at a level a when the
two-sided (1 - a) interval of the ratio lies wholly beyond the band's edge
(above, below) or wholly inside it; its p-value is the least such a.
Holm's step-down gives each claim of a family its level; a claim that does
not hold at it is unsettled."""
import math
from dataclasses import dataclass

try:
    from scipy.stats import t as student
except ImportError as e:  # the report cannot give a verdict without it
    raise SystemExit(f"the benchmark report needs SciPy (Debian's python3-scipy) for its tests: {e}") from e

ALPHA = 0.05
# A ratio inside this band is on par: a few per cent is what a second run
# or another machine moves.
BAND = (0.95, 1.05)
_LOW, _HIGH = math.log(BAND[0]), math.log(BAND[1])


@dataclass
class Claim:
    """The estimate of a log ratio, its standard error and degrees of
    freedom; `side` is what it claims: 'above', 'below' or 'inside' the
    band, or None where there is no interval (one run, or none)."""
    estimate: float
    se: float
    df: float

    @property
    def ratio(self):
        return math.exp(self.estimate)

    @property
    def side(self):
        if not self.df > 0:
            return None
        return "above" if self.estimate > _HIGH else "below" if self.estimate < _LOW else "inside"

    def _tail(self, distance):
        """The one-sided p-value of the interval reaching `distance` from the estimate."""
        if self.se == 0:
            return 0.0 if distance > 0 else 1.0
        return float(student.sf(distance / self.se, self.df))

    @property
    def p(self):
        """The least a at which the (1 - a) interval bears the claim out."""
        side = self.side
        if side is None:
            return 1.0
        if side == "above":
            tail = self._tail(self.estimate - _HIGH)
        elif side == "below":
            tail = self._tail(_LOW - self.estimate)
        else:
            tail = max(self._tail(self.estimate - _LOW), self._tail(_HIGH - self.estimate))
        return min(1.0, 2 * tail)

    def interval(self, a):
        """The two-sided (1 - a) interval of the ratio, or None."""
        if self.side is None:
            return None
        half = self.se * float(student.ppf(1 - a / 2, self.df)) if self.se else 0.0
        return math.exp(self.estimate - half), math.exp(self.estimate + half)


def _logs(values):
    if any(not v > 0 for v in values):
        raise ValueError("a ratio's test needs figures above zero")
    return [math.log(v) for v in values]


def paired(ratios):
    """The claim of the per-run ratios of two sides measured in the same
    runs: a one-sample t test on their logarithms, so that the estimate is
    their geometric mean."""
    x = _logs(ratios)
    n = len(x)
    if n == 0:
        raise ValueError("a ratio with no runs")
    mean = sum(x) / n
    if n < 2:
        return Claim(mean, math.inf, 0)
    sd = math.sqrt(sum((v - mean) ** 2 for v in x) / (n - 1))
    return Claim(mean, sd / math.sqrt(n), n - 1)


def unpaired(ours, theirs):
    """The claim of the ratio of two sets' figures, whose runs do not pair:
    Welch's t test on the logarithms."""
    a, b = _logs(ours), _logs(theirs)
    if len(a) < 2 or len(b) < 2:
        return Claim(sum(a) / len(a) - sum(b) / len(b), math.inf, 0)
    ma, mb = sum(a) / len(a), sum(b) / len(b)
    va = sum((v - ma) ** 2 for v in a) / (len(a) - 1) / len(a)
    vb = sum((v - mb) ** 2 for v in b) / (len(b) - 1) / len(b)
    se = math.sqrt(va + vb)
    if se == 0:
        return Claim(ma - mb, 0.0, len(a) + len(b) - 2)
    df = (va + vb) ** 2 / (va ** 2 / (len(a) - 1) + vb ** 2 / (len(b) - 1))
    return Claim(ma - mb, se, df)


def holm(claims, alpha=ALPHA):
    """Holm's step-down over a family of claims: (holds, level) for each.
    The claims in order of their p-values are held to alpha / m, alpha /
    (m - 1), ... until the first that fails; it and every later one are
    unsettled, and their intervals are shown at the level where it failed."""
    m = len(claims)
    ps = [c.p for c in claims]
    out = [None] * m
    failed_at = None
    for rank, i in enumerate(sorted(range(m), key=ps.__getitem__)):
        level = alpha / (m - rank)
        if failed_at is None and ps[i] < level:
            out[i] = (True, level)
        else:
            failed_at = failed_at or level
            out[i] = (False, failed_at)
    return out
