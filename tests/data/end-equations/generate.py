# The data sets of tests/app/end_equations_test.cpp: a UN or CHOL block per subject s beside a
# crossed factor c whose variance is 0 in truth. Run with Python 3 and numpy; writes gNN.csv.
import numpy as np

def draw(seed, subjects, rows, levels, columns, slope_sd):
    rng = np.random.default_rng(seed)
    out = ["s,c,x,x2,y"]
    for s in range(subjects):
        b = rng.normal(0, [1.0, slope_sd, 0.3 * slope_sd][:columns])
        for k in range(rows):
            x = k + rng.uniform(-0.3, 0.3)
            x2 = x * x / 5
            c = rng.integers(levels)
            y = 1.0 + 0.8 * x + b[0] + b[1] * x + (b[2] * x2 if columns == 3 else 0) + rng.normal(0, 1)
            out.append(f"{s},{c},{x!r},{x2!r},{y!r}")
    return "\n".join(out) + "\n"

# (seed, subjects, rows, levels of c, columns of the block, sd of the slope)
designs = [
    (1, 12, 6, 3, 2, 0.05), (2, 15, 6, 4, 2, 0.2), (3, 20, 5, 5, 2, 0.0),
    (4, 12, 6, 3, 3, 0.1), (5, 16, 6, 4, 3, 0.3), (6, 20, 6, 5, 3, 0.0),
]
for d in designs:
    with open(f"g{d[0]:02d}.csv", "w") as f:
        f.write(draw(*d))
