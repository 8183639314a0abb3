"""The script that holds the pages' figures against what their commands print: it finds them on the pages
as they are written, and tells a changed figure from a changed time."""
import os
import pathlib
import sys

import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "bench")))

import page_figures  # noqa: E402


def test_every_case_finds_its_figures_on_its_page():
    claims = page_figures.page_claims()
    assert set(claims) == set(page_figures.CASES)
    lines, (low, high) = claims["compress_digits"]
    # the lines the example prints of each model, the decomposed one to the fused one
    assert [line.split(":")[0] for line in lines if "% accuracy" in line] == ["reference", "decomposed", "cooked",
                                                                              "fused"]
    assert 0 < low <= high
    for case in ("quickstart", "demo"):
        assert 0 < claims[case][0] <= claims[case][1]


@pytest.mark.parametrize("change,differs", [
    (lambda text: text.replace("24.0 s", "31.5 s").replace("estimated 5 s", "estimated 9 s"), set()),
    (lambda text: text.replace("3082 parameters", "3090 parameters"), {"fused"}),
    (lambda text: text.replace("cooked: ", "baked: "), {"cooked"}),
], ids=["times-only", "a-figure", "a-line-missing"])
def test_a_changed_figure_differs_and_a_changed_time_does_not(monkeypatch, change, differs):
    printed = "\n".join(["Step 1", *page_figures.block_after(page_figures.COMPRESS_PAGE,
                                                             page_figures.COMPRESS_COMMAND), ""])
    monkeypatch.setattr(page_figures, "run", lambda *args, **kwargs: (change(printed), 1.0))
    rows = page_figures.compress_digits(pathlib.Path("."))
    exact = [(what, holds) for what, _, _, holds, is_exact in rows if is_exact]
    assert {what.split("'")[1] for what, holds in exact if not holds} == differs
