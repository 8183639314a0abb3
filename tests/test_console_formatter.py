import datetime

import pytest

import tarvelo.logdesk as logdesk
from tarvelo.logdesk import ConsoleOutFormatter, console_out_formatter

LINE = "+" + "-" * 84 + "+"


@pytest.fixture
def frozen(monkeypatch):
    class Frozen(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2024, 3, 5, 14, 7, 9)

    monkeypatch.setattr(datetime, "datetime", Frozen)
    monkeypatch.setattr(logdesk, "get_version", lambda name: {"tarvelo-engine": "2.4.1"}[name])


def test_shared_instance_and_overrides_reach_the_header(frozen):
    assert type(console_out_formatter) is ConsoleOutFormatter and console_out_formatter.line_length == 84

    class Starred(ConsoleOutFormatter):
        def get_line(self):
            return "*" * (self.line_length + 2)

    lines = Starred(20).make_header().split("\n")
    assert lines[1] == lines[3] == "*" * 22 and lines[2].startswith("| Tarvelo 2.4.1")


def test_header(frozen, monkeypatch):
    monkeypatch.setattr(logdesk, "JOB_ID", "0A1B2C3D")
    monkeypatch.setattr(logdesk, "LOCAL_FILE_PATH", "/home/u/.tarvelo/logs/0A1B2C3D-2024-03-05.elog")
    row = "| Tarvelo 2.4.1" + " " * 50 + "05/03/2024 14:07:09 |"
    # the second frame names the run: its job id and its log file
    identity = f"| {'Job 0A1B2C3D':<40}  {'Log 0A1B2C3D-2024-03-05.elog':>40} |"
    expected = "\n" + "\n".join([LINE, row, LINE, identity, LINE]) + "\n"
    assert console_out_formatter.make_header() == expected
    with pytest.warns(DeprecationWarning, match="date_spacing"):
        assert console_out_formatter.make_header(3) == expected
    with pytest.warns(DeprecationWarning, match="date_spacing"):
        assert console_out_formatter.make_header(date_spacing=99) == expected
    assert all(len(line) == 86 for line in expected.split("\n")[1:-1])


def test_design_space_table():
    rows = [
        "|" + " " * 34 + "Target |" + " " * 27 + "0.751 accuracy |",
        "|" + " " * 25 + "Estimated steps |" + " " * 39 + "12 |",
        "|" + " " * 14 + "Estimated exploration time |" + " " * 20 + "1:30:00 (d, hh:mm:ss) |",
    ]
    expected = "\n" + LINE + "".join("\n" + r + "\n" + LINE for r in rows)
    assert console_out_formatter.make_design_space_table(12, 5400.0, 0.7512, "accuracy") == expected


@pytest.mark.parametrize(
    "target,text",
    [(0.7512, "0.751"), (75.1234, "75.12"), (-75.126, "-75.13"), (1234.5, "1234.50"), (1.004, "1.00"),
     (1.0, "1"), (-1.0, "-1"), (0.9999, "1"), (0.00012345, "0.000123"), (0.00001, "1e-05"), (75, "75"),
     ("top1", "top1")],
)
def test_target_texts(target, text):
    table = console_out_formatter.make_design_space_table(steps=1, time=1, target=target, eval_key="acc")
    assert table.split("\n")[2].split("|")[2].strip() == f"{text} acc"


@pytest.mark.parametrize(
    "seconds,text",
    [(3725.4, "1:02:05"), (59.5, "0:01:00"), (2.5, "0:00:02"), (3.5, "0:00:04"), (0.4, "0:00:00"),
     (86399.6, "1 day, 0:00:00"), (90061.6, "1 day, 1:01:02"), (172800.0, "2 days, 0:00:00"),
     (-5.0, "-1 day, 23:59:55"), (75, "0:01:15"),
     # an estimate for a huge epoch count: past what a timedelta holds
     (1e17, "over 999999999 days"), (2**63 * 10, "over 999999999 days")],
)
def test_durations(seconds, text):
    assert ConsoleOutFormatter.format_time_float_seconds(seconds) == text + " (d, hh:mm:ss)"


@pytest.mark.parametrize("seconds,text", [
    (0.3, "0:00:00 (d, hh:mm:ss), under a second"), (0.0, "0:00:00 (d, hh:mm:ss)"), (0.5, "0:00:00 (d, hh:mm:ss)"),
    (0.6, "0:00:01 (d, hh:mm:ss)")])
def test_an_estimate_under_half_a_second_is_shown_as_under_a_second(seconds, text):
    table = console_out_formatter.make_design_space_table(1, seconds, 0.5, "acc")
    assert table.split("\n")[6].split("|")[2].strip() == text


@pytest.mark.parametrize("most,text", [
    # the most a search can take, rounded up: a search that keeps within it never passes what is shown
    (2.2, "0:00:03"), (2.0, "0:00:02"), (2.5, "0:00:03"), (0.3, "0:00:01"), (5399.01, "1:30:00"),
    (86399.2, "1 day, 0:00:00"), (7, "7"),
    # past the whole seconds a duration holds
    (86399999999999.5, "over 999999999 days"), (1e17, "over 999999999 days"), (float("inf"), "over 999999999 days")])
def test_up_to_is_the_most_rounded_up(most, text):
    table = console_out_formatter.make_design_space_table(3, 0.2, 0.5, "acc", most_steps=5, most_time=most)
    assert table.split("\n")[6].split("|")[2].strip() == f"0:00:00 (d, hh:mm:ss), under a second, up to {text}"
    assert table.split("\n")[4].split("|")[2].strip() == "3, up to 5"


def test_integer_time_is_shown_bare():
    table = console_out_formatter.make_design_space_table(1, 3600, 0.5, "acc")
    assert table.split("\n")[6].split("|")[2].strip() == "3600"


def test_format_time_is_positional_only():
    with pytest.raises(TypeError):
        ConsoleOutFormatter.format_time_float_seconds(time=3.0)


class Split:
    def __init__(self, size):
        self.dataset_size = size


def test_data_split_lines():
    splits = {"VALIDATION": Split(5000), "train": Split(50000), "test": Split(10000)}
    assert console_out_formatter.make_data_splits_strings(splits) == [
        "Test dataset size: 10000 instances",
        "Train dataset size: 50000 instances",
        "Validation dataset size: 5000 instances",
    ]
    assert ConsoleOutFormatter.make_data_splits_strings({"testSet": Split(1234.9)}) == [
        "Testset dataset size: 1234 instances"]
    assert ConsoleOutFormatter.make_data_splits_strings({}) == []


class Splits:
    def __init__(self, *items):
        self._items = items

    def items(self):
        return iter(self._items)


class BrokenPair:
    def __iter__(self):
        raise ValueError("broken pair")


def test_data_split_items_may_be_any_pairs():
    splits = Splits(["valid", Split(7)], ("train", Split(9)))
    assert ConsoleOutFormatter.make_data_splits_strings(splits) == [
        "Train dataset size: 9 instances", "Valid dataset size: 7 instances"]
    with pytest.raises(ValueError, match="^broken pair$"):
        ConsoleOutFormatter.make_data_splits_strings(Splits(BrokenPair()))
    with pytest.raises(TypeError, match="^cannot unpack non-iterable int object$"):
        ConsoleOutFormatter.make_data_splits_strings(Splits(5))


@pytest.mark.parametrize("bad,error,message", [
    ({"train": Split("12")}, TypeError, "^an integer is required$"),
    ({"train": Split(None)}, TypeError, "^an integer is required$"),
    ({1: Split(3)}, AttributeError, "capitalize"),
    ([("train", Split(3))], AttributeError, "items"),
])
def test_data_split_errors(bad, error, message):
    with pytest.raises(error, match=message):
        ConsoleOutFormatter.make_data_splits_strings(bad)


@pytest.mark.parametrize("argv,line", [(["prog", "--epochs", "5"], "Args: --epochs, 5"), (["prog"], "Args: ")])
def test_program_args(monkeypatch, argv, line):
    monkeypatch.setattr("sys.argv", argv)
    assert ConsoleOutFormatter.get_program_args() == line


def test_odd_line_length_and_wide_texts(frozen):
    formatter = ConsoleOutFormatter(85)
    header = formatter.make_header().split("\n")
    table = formatter.make_design_space_table(1, 2, 0.5, "acc").split("\n")
    assert (len(header[1]), len(header[2]), len(table[2])) == (87, 88, 86)
    wide = console_out_formatter.make_design_space_table("x" * 50, 1, 0.5, "acc").split("\n")[4]
    assert len(wide) == 86 + 10 and wide.endswith("x" * 50 + " |")


def test_line_length_is_read_at_every_call():
    formatter = ConsoleOutFormatter(10)
    formatter.line_length = 0
    assert formatter.get_line() == "++"


@pytest.mark.parametrize("length", [3, 2, 0, -5])
def test_very_short_line_lengths_give_minimum_width_columns(frozen, length):
    formatter = ConsoleOutFormatter(length)
    assert formatter.make_header().split("\n")[2] == "| Tarvelo 2.4.1  05/03/2024 14:07:09 |"
    assert formatter.make_design_space_table(12, 5, 0.5, "acc").split("\n")[4] == "|Estimated steps | 12 |"
