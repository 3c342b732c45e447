"""What the screen draws: the status file's fields, a panel's bytes, the passes in its output."""

import re

STATUS_FILE = "Screen_Interface.txt"
# The border's glyphs, named once: the tests encode them as the screen draws them, in EUC-KR.
TOP_LEFT, TOP_RIGHT, SIDE, BOTTOM_LEFT, BOTTOM_RIGHT = "┌", "┐", "│", "└", "┘"
RULE = "-" * 36
BOTTOM = BOTTOM_LEFT + RULE + BOTTOM_RIGHT + "\n"
TIME_PATTERN = re.compile(rb"Now Time - (.{19})---")
TIME_PLACEHOLDER = "yyyy-mm-dd hh:mm:ss"

STATE_LINES = {
    "Printing": SIDE + "---------------Printing-------------" + SIDE + "\n",
    "Waiting": SIDE + "---------------Waiting--------------" + SIDE + "\n",
    "Recharging": SIDE + "--------------Recharging------------" + SIDE + "\n",
    "StopPrinter": SIDE + "--------------StopPrinter-----------" + SIDE + "\n",
    "Stopping": SIDE + "--------------Stopping--------------" + SIDE + "\n",
    None: "",
}


# The values of the status file in file order, by the record's own names, and the typical ones
# that the tests start from.
FIELDS = ("paperAmount", "inkAmount", "userName", "userDone", "userTotal", "printing",
          "stopPrinter", "recharging", "stopping", "nextName", "nextPapers")
TYPICAL = dict(paperAmount=120, inkAmount=3500, userName="kim", userDone=3, userTotal=10,
               printing=1, stopPrinter=0, recharging=0, stopping=0, nextName="lee", nextPapers=5)

# The fields the panel shows as values; the four flags show only as its state line.
SHOWN_FIELDS = tuple(field for field in FIELDS
                     if field not in ("printing", "stopPrinter", "recharging", "stopping"))
NAMES = ("userName", "nextName")


def status_text(**changes):
    """A complete status file, one value a line: the typical values with the given changes."""
    values = dict(TYPICAL, **changes)
    return "".join("%s\n" % values[field] for field in FIELDS).encode("euc_kr")


def panel(state="Printing", error=None, when=TIME_PLACEHOLDER, **shown):
    """The bytes of one panel showing the typical values with the given changes, from the panel's
    printf formats applied to EUC-KR bytes, so that widths count bytes as the screen counts them.
    state names the state line (None for none); error adds the line about the status file."""
    assert set(shown) <= set(SHOWN_FIELDS), shown
    v = dict(TYPICAL, **shown)

    def line(template, *values):
        return template.encode("euc_kr") % tuple(
            value.encode("euc_kr") if isinstance(value, str) else value for value in values)
    def row(template, *values):
        return line(SIDE + template + SIDE + "\n", *values)
    drawn = (line(TOP_LEFT + RULE + TOP_RIGHT + "\n") +
             row("---------KAVOLE_PRINTSCREEN---------") +
             row(RULE) +
             row("---Now Time - %s---", when) +
             row("-----Amount 0f PAPER -- %3d---------", v["paperAmount"]) +
             row("-----Amount 0f INK -- %4d------- --", v["inkAmount"]) +
             row("-----User - %8s %2d /%2d---------",
                 v["userName"], v["userDone"], v["userTotal"]) +
             line(STATE_LINES[state]) +
             row("-----Next - %s/%2d papers------", v["nextName"], v["nextPapers"]) +
             line(BOTTOM))
    if error:
        drawn += line("%s: %s\n", STATUS_FILE, error)
    return drawn


def without_time(drawn):
    """The panel with its time replaced by a placeholder, to compare with panel()."""
    return TIME_PATTERN.sub(b"Now Time - " + TIME_PLACEHOLDER.encode() + b"---", drawn, count=1)


def paper_amount_shown(text):
    """The paper amount on the panel in a terminal's text, or None when there is no panel."""
    match = re.search(r"Amount 0f PAPER -- *(-?\d+)", text)
    return match and match[1]


def passes(output):
    """Splits what the stand-in clear and the screen wrote into {pass number: panel bytes}."""
    found = {}
    pieces = re.split(rb"<clear (\d+)>\n", output)
    for number, drawn in zip(pieces[1::2], pieces[2::2]):
        found[int(number)] = drawn
    return found


