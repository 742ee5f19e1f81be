"""The real tarnquill's statistics page in headless Chromium. The filter starts on a statistics
file that already holds a few counted messages (the totals, with their weekday and hour series),
as one written by an earlier run would; a server administrator coming from the mail server's own
Web interface (an adopted WebUser session, confirmed by a stand-in for the mail server's CLI)
sees the summary tables and the charts of the series, and mails the daily report from the page
into the mail server's "Submitted" folder (a post: the report's address alone mails nothing). The screenshot is kept as an artifact."""

import os

import harness
from test_admin_index import ADMIN_ACCOUNT, ADMIN_SESSION, FakeCLI

# What the earlier run counted: 12 messages, 10 of them scanned, 4 spam, on Monday and Tuesday
# between 9 and 11 o'clock.
BY_DAY = {"messagecountbyday": [0, 7, 5, 0, 0, 0, 0],
          "scannedcountbyday": [0, 6, 4, 0, 0, 0, 0],
          "spamcountbyday": [0, 3, 1, 0, 0, 0, 0]}
BY_HOUR = {"messagecountbyhour": {9: 4, 10: 6, 11: 2},
           "scannedcountbyhour": {9: 3, 10: 5, 11: 2},
           "spamcountbyhour": {9: 1, 10: 3}}


def series(values):
    return "(" + ", ".join("{value = %d; norm = 0;}" % v for v in values) + ")"


def statistics_file():
    entries = {
        "version": "2801", "resettime": "1718000000", "messagecount": "12",
        "scannedcount": "10", "spamcount": "4", "sumscore": "460", "sumspamscore": "332",
        "sumgoodscore": "128", "recipientsplittedscancount": "11",
        # Small mail handled fast: each message well under a KiB and a millisecond.
        "recipientsplittedspamcount": "4", "summessagesize": "7372",
        "messageprocessingtime": "7", "messageprocessingcputime": "5",
        "whitelistedcount": "1", "minscancputime": "3", "maxscancputime": "30",
    }
    for key in ("blacklistedcount", "directreplycount", "falsepositivecount",
                "falsenegativecount", "regexusagecount", "ocrcount", "ocrspam", "ocrscore",
                "ocrprocessingtime"):
        entries[key] = "0"
    text = "{\n"
    text += "".join("  %s = %s;\n" % item for item in entries.items())
    for key, values in BY_DAY.items():
        text += "  %s = %s;\n" % (key, series(values))
    for key, hours in BY_HOUR.items():
        text += "  %s = %s;\n" % (key, series([hours.get(h, 0) for h in range(24)]))
    return text + "}\n"


class StatisticsPageTest(harness.TarnquillTestCase):
    program_name = "statistics-tarnquill"

    def make_cli(self):
        return FakeCLI()

    def prepare_base(self, base):
        os.makedirs(os.path.join(base, "Submitted"))
        with open(os.path.join(base, "data", "tarnquill.statistics"), "w") as f:
            f.write(statistics_file())

    def cell(self, key, column):
        return self.browser.find(f"#tq-summary tr[data-key={key}] td:nth-of-type({column})").text

    def bar_heights(self, chart):
        return self.browser.run_script(
            "return Array.from(document.querySelectorAll(arguments[0] + ' rect'))"
            ".map(r => r.getAttribute('height'));", f"#tq-chart-{chart}")

    def test_tables_charts_and_the_report(self):
        self.server.wait_until_listening()
        self.browser = harness.Browser("statistics")
        b = self.browser
        b.load(self.server.url(f"/Session/{ADMIN_SESSION}/statistics"))
        b.wait_until(lambda br: br.run_script("return document.readyState") == "complete",
                     message="the statistics page did not finish loading")
        b.assert_no_alert()
        self.assertEqual(b.driver.title, "Tarnquill - Statistics")
        self.assertEqual(b.find("#tq-menu a.tq-current").text, "Statistics")

        # Since the start nothing was counted; since the last clearing, what the file holds.
        self.assertEqual(self.cell("messagecount", 1), "0")
        self.assertEqual(self.cell("messagecount", 2), "12")
        self.assertEqual(self.cell("scannedcount", 2), "10")
        self.assertEqual(self.cell("spamcount", 2), "4")
        self.assertEqual(self.cell("overallspamratio", 2), "40.00 %")
        self.assertEqual(self.cell("avgscore", 2), "0.46")
        self.assertEqual(self.cell("avgspamscore", 2), "0.83")
        # Fractions of a millisecond and of a KiB are shown, not rounded away to 0.
        for key, shown in (("avgmessagesize", "0.6 KiB"), ("totalsize", "7.2 KiB"),
                           ("processtime", "0.01 s"), ("avgprocesstime", "0.64 ms"),
                           ("processcputime", "0.01 s"), ("avgprocesscputime", "0.45 ms")):
            self.assertEqual(self.cell(key, 2), shown, key)
        # Since the start nothing was counted: an average of nothing is shown as nothing.
        for key in ("avgprocesstime", "avgmessagesize", "avgscore", "avggoodscore", "avgocrtime"):
            self.assertEqual(self.cell(key, 1), "", key)
        # No image was ever read: no average of them since the clearing either.
        self.assertEqual(self.cell("avgocrscore", 2), "")
        self.assertEqual(self.cell("avggoodscore", 2), "0.21")

        # Each chart has a bar per weekday or hour, the longest for the largest count.
        self.assertEqual(self.bar_heights("messagecountbyday"), ["1", "35", "25", "1", "1", "1", "1"])
        self.assertEqual(self.bar_heights("spamcountbyday"), ["1", "35", "12", "1", "1", "1", "1"])
        hours = self.bar_heights("scannedcountbyhour")
        self.assertEqual(len(hours), 24)
        self.assertEqual(hours[9:12], ["21", "35", "14"])
        drawn = b.run_script("return document.querySelector('#tq-chart-messagecountbyday rect')"
                             ".parentNode.getBoundingClientRect().height;")
        self.assertGreater(drawn, 50)
        self.assertEqual(b.find("#tq-series-byday tr:nth-of-type(2) td:nth-of-type(2)").text, "7")
        b.screenshot("tables")
        b.run_script("document.getElementById('tq-chart-messagecountbyday').parentNode"
                     ".previousElementSibling.scrollIntoView();")
        b.screenshot("charts")

        # The report's old address only shows the page: a GET mails nothing.
        submitted = os.path.join(self.server.base, "Submitted")
        b.load(self.server.url(f"/Session/{ADMIN_SESSION}/statistics?getreport=1"))
        b.wait_until(lambda br: br.run_script("return document.readyState") == "complete",
                     message="the statistics page did not finish loading")
        self.assertEqual(b.driver.title, "Tarnquill - Statistics")
        self.assertEqual(os.listdir(submitted), [])

        # The report goes out from the page (a post with the form token) without leaving it.
        b.find("#tq-getreport").click()
        b.wait_until(lambda br: br.find("#tq-report-result").text != "",
                     message="no answer to the report request")
        self.assertTrue(b.find("#tq-report-result").text.startswith("Done"))
        harness.wait_for(lambda: os.listdir(submitted), harness.WAIT_SECONDS,
                         "no report mail in Submitted")
        with open(os.path.join(submitted, os.listdir(submitted)[0]), "rb") as f:
            self.assertIn(b"postmaster@mail.example.test", f.read())
        b.assert_no_alert()
        self.assertIn("GetAccountRights " + ADMIN_ACCOUNT, self.cli.received())


if __name__ == "__main__":
    harness.main()
