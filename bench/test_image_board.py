"""The bench's reading of an image-board report: a hand-made report whose figures are
counted by hand."""
import unittest

import image_board


def report(rises, falls, motions=((0, None),), rate=2000):
    """Edges as fq-imageboard writes them: [pin, time, cycle, level, rate]; time = cycle."""
    edges = [["DIR", 0, 0, 1, 0]]
    for rise, (fall, hz) in zip(rises, falls):
        edges += [["STEP", rise, rise, 1, rate], ["STEP", fall, fall, 0, hz]]
    longest = {"number": 7, "start": 160000, "instructions": 650, "flags": ["motion", "line"],
               "lines": ["STATUS"]}
    categories = {key: {"passes": 3, "longest": longest} for key, _ in image_board.PASSES}
    return {"edges": edges, "motions": [list(m) for m in motions], "passes": categories,
            "totals": {}, "stack_high_water": 200}


class Spacing(unittest.TestCase):
    def test_gaps_scheduled_at_the_rate_within_a_motion(self):
        # Rises at 0, 40900 and 81700: gaps of 40900 and 40800 counts, both scheduled at
        # 2000 Hz; the third gap is scheduled at 1999 Hz and does not count.
        r = report([0, 40900, 81700, 130000], [(810, 2000), (41720, 2000), (82550, 1999),
                                               (130900, 2000)])
        s = image_board.spacing(r)
        self.assertEqual((s["gaps"], s["min_cycles"], s["max_cycles"]), (2, 40800, 40900))
        self.assertEqual(s["mean_cycles"], 40850.0)
        self.assertAlmostEqual(s["error_percent"], 100 * 50 / 40800)
        self.assertAlmostEqual(s["longest_excess_us"], 100 / 80)
        self.assertAlmostEqual(s["shortest_pulse_us"], 810 / 80)

    def test_the_gap_from_one_motion_to_the_next_is_left_out(self):
        r = report([0, 40900, 100000, 140800], [(810, 2000), (41700, 2000), (100800, 2000),
                                                (141600, 2000)], motions=((0, 50000),
                                                                          (90000, None)))
        self.assertEqual(image_board.spacing(r)["gaps"], 2)

    def test_no_gap_at_the_rate(self):
        self.assertIsNone(image_board.spacing(report([0, 40900], [(810, 25), (41720, 25)])))


class Goals(unittest.TestCase):
    def test_each_goal_met_or_not(self):
        r = report([0, 40900, 81700], [(810, 2000), (41720, 2000), (82550, 2000)])
        figs = image_board.figures(r)
        self.assertEqual([g["met"] for g in image_board.goals(figs)], [True, False, True, True])
        figs["passes"]["all"]["instructions"] = 701
        self.assertFalse(image_board.goals(figs)[0]["met"])
        self.assertEqual(image_board.describe(figs["passes"]["motion"]),
                         "line 'STATUS' at 2.0 ms")


if __name__ == "__main__":
    unittest.main()
