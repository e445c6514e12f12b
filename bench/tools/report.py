"""The result table: every figure for every forwarder, and the gateway's ratios against its peers."""

PEERS = ["direct", "haproxy", "haproxy_splice", "nginx", "socat", "gateway"]
LABELS = {
    "direct": "direct",
    "haproxy": "HAProxy",
    "haproxy_splice": "HAProxy splice",
    "nginx": "nginx stream",
    "socat": "socat",
    "gateway": "gateway",
}


class Figure:
    def __init__(self, key, title, unit, higher_better, goal_peers=(), fmt="{:.2f}", note=""):
        self.key, self.title, self.unit = key, title, unit
        self.higher_better = higher_better
        # The goal is met against the best of these peers.
        self.goal_peers = goal_peers
        self.fmt = fmt
        self.note = note
        self.values = {}
        self.verdict = None

    def best_of(self, peers):
        found = [self.values[p] for p in peers if self.values.get(p) is not None]
        if not found:
            return None
        return max(found) if self.higher_better else min(found)

    def ratio(self, peers):
        mine, theirs = self.values.get("gateway"), self.best_of(peers)
        if mine is None or not theirs:
            return None
        return mine / theirs

    def goal_text(self):
        if not self.goal_peers:
            return self.note or "-"
        sign = ">=" if self.higher_better else "<="
        names = "/".join(LABELS[p] for p in self.goal_peers)
        return f"{sign}1.0x {names}"

    def met(self):
        if self.verdict is not None:
            return self.verdict
        if not self.goal_peers:
            return "-"
        r = self.ratio(self.goal_peers)
        if r is None:
            return "n/a"
        ok = r >= 1.0 if self.higher_better else r <= 1.0
        return "yes" if ok else "NO"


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


def render(figures):
    header = ["figure", "unit"] + [LABELS[p] for p in PEERS] + [
        "gw/HAProxy", "gw/nginx", "gw/direct", "goal", "met"]
    rows = [header]
    for f in figures:
        numeric = {p: v for p, v in f.values.items() if isinstance(v, (int, float))}
        if len(numeric) > 1 or f.goal_peers:
            ratios = [_ratio(f.ratio(["haproxy", "haproxy_splice"])), _ratio(f.ratio(["nginx"])),
                      _ratio(f.ratio(["direct"]))]
        else:
            ratios = ["-", "-", "-"]
        rows.append([f.title, f.unit] + [_value(f, p) for p in PEERS] + ratios + [f.goal_text(), f.met()])
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    lines = []
    for n, r in enumerate(rows):
        cells = [r[0].ljust(widths[0]), r[1].ljust(widths[1])] + [c.rjust(w) for c, w in zip(r[2:], widths[2:])]
        lines.append("| " + " | ".join(cells) + " |")
        if n == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def kilo(v):
    return f"{v / 1000:.1f}k"
