#!/usr/bin/python3
"""One REML fit with statsmodels MixedLM: prints its wall seconds, the variance components and -2 l_R.

Usage: statsmodels_fit.py CSV RESPONSE FIXED GROUP [VC ...]
FIXED is a patsy right-hand side; GROUP the grouping factor with its random intercept ("1" puts
every row in one group and fits no intercept variance, for crossed factors); each VC is a factor
whose levels get a variance component within the group, or NAME:FORMULA (e.g. slope:0 + Days).
"""
import sys
import time

import pandas as pd
import statsmodels.formula.api as smf

csv, response, fixed, group = sys.argv[1:5]
vcs = sys.argv[5:]
d = pd.read_csv(csv)
if group == "1":
    d["one_group"] = 1
    group = "one_group"
vc_formula = dict(v.split(":", 1) if ":" in v else (v, "0 + C(%s)" % v) for v in vcs) or None
t0 = time.time()
model = smf.mixedlm("%s ~ %s" % (response, fixed), d, groups=d[group], vc_formula=vc_formula,
                    re_formula="0" if group == "one_group" else "1")
fit = model.fit(reml=True)
wall = time.time() - t0
print("statsmodels wall=%.3f m2=%.10f converged=%s" % (wall, -2 * fit.llf, fit.converged))
if group != "one_group":
    print("statsmodels %s %.10g" % (group, fit.cov_re.iloc[0, 0]))
for name, value in zip(model.exog_vc.names, fit.vcomp):
    print("statsmodels %s %.10g" % (name, value))
print("statsmodels Residual %.10g" % fit.scale)
