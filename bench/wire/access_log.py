"""Generated web access-log lines (combined format with a request time), deterministic for a
seed: client addresses drawn unevenly from a few thousand (a few busy clients, a long tail),
paths built from a site's sections with ids, slugs, search words and asset hashes, methods,
status codes and response sizes in the proportions a web server sees, referers and some
thirty user agents, and a clock that moves a few milliseconds per line. Most lines are 150
to 250 bytes (LF included).

  python3 access_log.py [--seed S] [--lines N]    prints N lines (default 10) and, on
                                                  stderr, their length distribution
"""

import random
import sys

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]

AGENTS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/119.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.1 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:120.0) Gecko/20100101 Firefox/120.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 "
    "(KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.6099.43 Mobile Safari/537.36",
    "Mozilla/5.0 (Linux; Android 13; SM-S911B) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/119.0.6045.163 Mobile Safari/537.36",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
    "curl/7.88.1",
    "Wget/1.21.3",
    "python-requests/2.31.0",
    "Go-http-client/1.1",
    "okhttp/4.12.0",
    "Mozilla/5.0 (iPad; CPU OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/16.6 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.61",
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0",
    "Prometheus/2.45.0",
    "kube-probe/1.28",
    "Apache-HttpClient/4.5.14 (Java/17.0.9)",
    "Dalvik/2.1.0 (Linux; U; Android 12; M2101K6G Build/SKQ1.210908.001)",
    "Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)",
    "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)",
    "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)",
    "Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Mobile Safari/537.36",
]

WORDS = ("red blue green shoes jacket winter summer sale boots dress shirt linen wool cotton "
         "kids men women sport running hiking tent lamp chair desk table sofa garden tools "
         "drill saw paint brush phone case charger cable laptop stand bag backpack watch ring "
         "gift card coffee tea mug kettle pan knife bread flour rice pasta olive oil salt "
         "book novel guide map travel camera lens tripod memory disk router switch").split()
SECTIONS = ["products", "category", "blog", "help", "account", "store", "news"]
STATUSES = [(200, 78), (304, 8), (301, 2), (302, 3), (404, 5), (206, 1), (500, 1), (403, 1),
            (201, 1)]
METHODS = [("GET", 88), ("POST", 8), ("HEAD", 2), ("PUT", 1), ("DELETE", 1)]
REFERER_HOSTS = ["https://www.example.com", "https://shop.example.com",
                 "https://www.google.com/", "https://www.bing.com/", "https://duckduckgo.com/",
                 "https://t.co/", "https://news.example.org"]


def weighted(r, pairs):
    total = sum(w for _, w in pairs)
    x = r.random() * total
    for v, w in pairs:
        x -= w
        if x < 0:
            return v
    return pairs[-1][0]


class AccessLog:
    def __init__(self, seed):
        self.r = random.Random(seed)
        r = self.r
        # 4000 clients; a Pareto draw of the index gives a few busy ones and a long tail.
        self.clients = ["%d.%d.%d.%d" % (r.choice([10, 66, 81, 93, 104, 172, 185, 203]),
                                         r.randrange(256), r.randrange(256), r.randrange(1, 255))
                        for _ in range(4000)]
        self.users = ["-"] * 12 + ["alice", "bob", "j.smith", "ops", "guest42"]
        self.hashes = ["%08x" % r.getrandbits(32) for _ in range(40)]
        self.t = 1798070400.0 + r.randrange(86400)  # a day in late 2026, UTC
        self.agent_weights = [(a, max(1, 60 // (i + 1))) for i, a in enumerate(AGENTS)]

    def path(self):
        r = self.r
        k = r.random()
        if k < 0.25:
            kind = r.choice(["css/app", "css/vendor", "js/main", "js/chunk-%d" % r.randrange(30),
                             "img/logo", "fonts/inter"])
            ext = {"c": "css", "j": "js", "i": "png", "f": "woff2"}[kind[0]]
            return "/static/%s.%s.%s" % (kind, r.choice(self.hashes), ext)
        if k < 0.45:
            return "/api/v%d/%s/%d%s" % (r.choice([1, 1, 2]), r.choice(
                ["users", "orders", "items", "carts", "sessions"]), r.randrange(1, 2000000),
                r.choice(["", "", "/items", "/status", "?fields=id,name,price"]))
        if k < 0.65:
            return "/%s/%s-%s-%d%s" % (r.choice(SECTIONS), r.choice(WORDS), r.choice(WORDS),
                                       r.randrange(1, 90000),
                                       r.choice(["", "", "?page=%d" % r.randrange(2, 40),
                                                 "?ref=home", "?utm_source=newsletter"]))
        if k < 0.75:
            return "/search?q=%s+%s&page=%d" % (r.choice(WORDS), r.choice(WORDS),
                                                r.randrange(1, 12))
        if k < 0.85:
            return "/images/%s/%d/%d_%dx%d.jpg" % (r.choice(WORDS), r.randrange(100, 999),
                                                   r.randrange(10 ** 6, 10 ** 7),
                                                   r.choice([320, 640, 1280]),
                                                   r.choice([240, 480, 960]))
        return r.choice(["/", "/index.html", "/favicon.ico", "/robots.txt", "/login", "/cart",
                         "/checkout", "/healthz", "/sitemap.xml", "/account/orders"])

    def line(self):
        r = self.r
        # Bursty arrivals: mostly a few milliseconds apart, now and then a pause.
        self.t += r.expovariate(1 / 0.004) if r.random() < 0.98 else r.uniform(0.2, 2.0)
        secs = int(self.t)
        d = _civil(secs)
        ip = self.clients[min(3999, int((r.paretovariate(1.2) - 1) * 25))]
        status = weighted(r, STATUSES)
        method = weighted(r, METHODS)
        size = 0 if status in (304, 301, 302) else int(r.lognormvariate(8.0, 1.4))
        if r.random() < 0.45:
            ref = "-"
        else:
            ref = r.choice(REFERER_HOSTS)
            if ref.endswith("example.com") and r.random() < 0.5:
                ref += self.path().split("?")[0]
        agent = weighted(r, self.agent_weights)
        text = '%s - %s [%02d/%s/%04d:%02d:%02d:%02d +0000] "%s %s HTTP/%s" %d %d "%s" "%s" %.3f\n' % (
            ip, r.choice(self.users), d[2], MONTHS[d[1] - 1], d[0], d[3], d[4], d[5], method,
            self.path(), r.choice(["1.1", "1.1", "2.0"]), status, size, ref, agent,
            r.lognormvariate(-4.0, 1.0))
        return text.encode()


def _civil(secs):
    import time
    t = time.gmtime(secs)
    return t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec


def generate(seed, count):
    g = AccessLog(seed)
    return [g.line() for _ in range(count)]


if __name__ == "__main__":
    import argparse
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--lines", type=int, default=10)
    a = ap.parse_args()
    lines = generate(a.seed, a.lines)
    sys.stdout.buffer.write(b"".join(lines))
    lens = sorted(len(x) for x in lines)
    print("lines %d, bytes %d, mean %.1f, 5%% %d, median %d, 95%% %d" % (
        len(lens), sum(lens), sum(lens) / len(lens), lens[len(lens) // 20], lens[len(lens) // 2],
        lens[len(lens) * 19 // 20]), file=sys.stderr)
