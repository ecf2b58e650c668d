# Read by ctest after the discovered tests: the fixed-seed explorer runs 40 s of sequences
# (its own budget, in motion_explore_test.cpp); this leaves room for the last one and a re-run
# on a loaded 2-core machine, and stops it well before the run's default of 300 s.
set_tests_properties(MotionExplorer.FixedSeedsLeaveTheDriveAsCommanded PROPERTIES TIMEOUT 120)
