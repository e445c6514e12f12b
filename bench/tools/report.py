"""The result table: every figure for every forwarder, the best of the gateway's peers on it and
the gateway's ratio against that peer."""

# The peers the gateway is compared with, then forwarders shown for reference only.
COMPARED = ["haproxy", "haproxy_splice", "nginx"]
REFERENCE = ["socat", "direct"]
LABELS = {
    "direct": "direct",
    "haproxy": "HAProxy",
    "haproxy_splice": "HAProxy splice",
    "nginx": "nginx stream",
    "socat": "socat",
    "gateway": "gateway",
}

LEGEND = """\
gw/best: gateway / best peer, on figures where higher is better;
best/gw: best peer / gateway, on figures where lower is better (latency, CPU, memory);
in both columns above 1.00x means the gateway is ahead. The best peer is the best of HAProxy,
HAProxy splice (throughput only) and nginx stream on that figure (UDP: nginx stream alone);
socat and direct are shown for reference and never count as best."""


class Figure:
    """One measured quantity. peers: the forwarders whose best value the gateway is compared with.
    A goal is either an advantage over that best peer (min_advantage, see advantage()) or a limit
    on the gateway's own value (at_most); a phase may also set verdict itself."""

    def __init__(self, key, title, unit, higher_better, peers=(), min_advantage=None, at_most=None,
                 fmt="{:.2f}", note=""):
        self.key, self.title, self.unit = key, title, unit
        self.higher_better = higher_better
        self.peers = peers
        self.min_advantage = min_advantage
        self.at_most = at_most
        self.fmt = fmt
        self.note = note
        self.values = {}
        self.verdict = None

    def numeric(self, peer):
        v = self.values.get(peer)
        return v if isinstance(v, (int, float)) and not isinstance(v, bool) else None

    def best_peer(self):
        """The peer with the best value, or None when none of them has one."""
        found = [(self.numeric(p), p) for p in self.peers if self.numeric(p) is not None]
        if not found:
            return None
        pick = max if self.higher_better else min
        return pick(found, key=lambda vp: vp[0])[1]

    def advantage(self):
        """How far the gateway is ahead of the best peer: gateway / best when higher is better,
        best / gateway when lower is better, so that above 1.0 always means the gateway wins."""
        best = self.best_peer()
        mine = self.numeric("gateway")
        if best is None or mine is None:
            return None
        theirs = self.numeric(best)
        num, den = (mine, theirs) if self.higher_better else (theirs, mine)
        return num / den if den else None

    def ratio_name(self):
        return "gw/best" if self.higher_better else "best/gw"

    def goal_text(self):
        if self.at_most is not None:
            return f"gateway <= {self.at_most:g} {self.unit}"
        if self.min_advantage is not None:
            return f"{self.ratio_name()} >= {self.min_advantage:.1f}x"
        return self.note or "-"

    def met(self):
        if self.verdict is not None:
            return self.verdict
        if self.at_most is not None:
            mine = self.numeric("gateway")
            return "n/a" if mine is None else ("yes" if mine <= self.at_most else "NO")
        if self.min_advantage is not None:
            a = self.advantage()
            return "n/a" if a is None else ("yes" if a >= self.min_advantage else "NO")
        return "-"

    def ran(self):
        return bool(self.values) or self.verdict is not None


def _value(figure, peer):
    if peer not in figure.values:
        return "-"
    v = figure.values[peer]
    if v is None:
        return "err"
    if isinstance(v, str):
        return v
    return figure.fmt(v) if callable(figure.fmt) else figure.fmt.format(v)


def _ratio(r):
    return "-" if r is None else f"{r:.2f}x"


def _row(f):
    best = f.best_peer()
    adv = _ratio(f.advantage())
    # Each figure fills the ratio column of its direction and leaves the other one empty.
    ratios = [adv, "-"] if f.higher_better else ["-", adv]
    return ([f.title, f.unit, "higher" if f.higher_better else "lower"] +
            [_value(f, p) for p in ["gateway"] + COMPARED] +
            [LABELS[best] if best else "-"] + ratios + [f.goal_text(), f.met()] +
            [_value(f, p) for p in REFERENCE])


def render(figures):
    """A Markdown-style table of the figures that ran, with the legend under it."""
    header = (["figure", "unit", "better"] + [LABELS[p] for p in ["gateway"] + COMPARED] +
              ["best peer", "gw/best", "best/gw", "goal", "met"] + [LABELS[p] for p in REFERENCE])
    rows = [header] + [_row(f) for f in figures if f.ran()]
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    # Names left-aligned, figures right-aligned.
    left = {0, 1, 2, header.index("best peer"), header.index("goal")}
    lines = []
    for n, r in enumerate(rows):
        cells = [c.ljust(w) if i in left else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))]
        lines.append("| " + " | ".join(cells) + " |")
        if n == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines + ["", LEGEND])


def kilo(v):
    return f"{v / 1000:.1f}k"
