#!/usr/bin/python3
"""One REML fit with statsmodels MixedLM: prints its wall seconds, the variance components and -2 l_R.

Usage: statsmodels_fit.py CSV RESPONSE FIXED GROUP [VC ...]
FIXED is a patsy right-hand side; GROUP the grouping factor with its random intercept ("1" puts
every row in one group and fits no intercept variance, for crossed factors); each VC is a factor
whose levels get a variance component within the group, or NAME:FORMULA (e.g. slope:0 + Days);
re=FORMULA gives the group's own random effects (default "1", e.g. re=1+x for a random intercept
and slope with their covariance).
"""
import sys
import time

import pandas as pd
import statsmodels.formula.api as smf

csv, response, fixed, group = sys.argv[1:5]
vcs = [v for v in sys.argv[5:] if not v.startswith("re=")]
re_formula = ([v[3:] for v in sys.argv[5:] if v.startswith("re=")] or ["1"])[-1]
d = pd.read_csv(csv)
if group == "1":
    d["one_group"] = 1
    group = "one_group"
vc_formula = dict(v.split(":", 1) if ":" in v else (v, "0 + C(%s)" % v) for v in vcs) or None
t0 = time.time()
model = smf.mixedlm("%s ~ %s" % (response, fixed), d, groups=d[group], vc_formula=vc_formula,
                    re_formula="0" if group == "one_group" else re_formula)
fit = model.fit(reml=True)
wall = time.time() - t0
print("statsmodels wall=%.3f m2=%.10f converged=%s" % (wall, -2 * fit.llf, fit.converged))
if group != "one_group":
    for i in range(fit.cov_re.shape[0]):
        for j in range(i + 1):
            print("statsmodels %s(%d,%d) %.10g" % (group, i + 1, j + 1, fit.cov_re.iloc[i, j]))
for name, value in zip(model.exog_vc.names, fit.vcomp):
    print("statsmodels %s %.10g" % (name, value))
print("statsmodels Residual %.10g" % fit.scale)
