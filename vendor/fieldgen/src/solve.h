#pragma once
// Real roots of low-degree polynomials; degenerate leading coefficients fall back to the lower degree.
// The count is returned; -1 when every value is a root.
namespace fieldgen {
int solveQuadratic(double roots[2], double a, double b, double c);
int solveCubic(double roots[3], double a, double b, double c, double d);
}
