"""A fill planned and run on routes a test builds (the planner's `plan_fill`
and `run_plan` on the fill's distinct triples, sorted), the rows back in the
pairs' order: how a test gives a route an engine of its own at its nodes."""

from near_interface._grouping import distinct_triples
from near_interface._planner import plan_fill, run_plan


def run_on(routes, k_p, k_m, rho, z, zp, rtol=1e-8):
    """Rows and estimates of the pairs, and the routes' counts, as `run_plan`
    gives them (distinct triples per route)."""
    d = distinct_triples(rho, z, zp)
    triples = rho[d.first], z[d.first], zp[d.first]
    vals, errs, counts = run_plan(plan_fill(k_p, *triples, routes=routes), k_p, k_m, *triples,
                                  rtol)
    return vals[d.inverse], errs[d.inverse], counts

