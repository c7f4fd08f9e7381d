/*
 * Advances a plane by one diffusion step, taking the mixed derivatives explicitly and solving each
 * axis implicitly on its own. SemiImplicitStep sets the order: pad the input, build mixedTerm from
 * the padded input and the tensor, solve the rows into output, add the column solution, then
 * scale. The tensor must already be filled, on a grid one pixel larger on every side. Both solves
 * read the same mixedTerm and meet only in output, which SolveRows overwrites and SolveColumns
 * adds to.
 */
#include "reference/SemiImplicitStep.h"

#include "reference/BorderExtension.h"
#include "reference/Tridiagonal.h"

namespace sorvane {

namespace {

// Solves every line of one direction: (c*I + L) v = M_line, where L couples
// neighbours k and k + 1 with w(k) = D(k) + D(k + 1). lineCount lines of n
// unknowns; element(line, k) addresses the tensor entry and the planes.
template <typename Weight, typename Rhs, typename Store>
void SolveLines(std::int32_t lineCount, std::int32_t n, float tau, Weight diffusivity, Rhs rhsAt, Store store)
{
    // The system is (I - tau * L) u = M divided by -tau, so v comes out as -tau times the wanted
    // u; the scale that ends SemiImplicitStep undoes this. tau must not be zero.
    const float c = static_cast<float>(-1.0 / double(tau));
    FloatPlane matrix, rhs, solution;
    // One matrix serves all lines: each line rewrites the three diagonals the solver reads, so
    // nothing needs clearing in between.
    matrix.Resize(n, n);
    rhs.Resize(1, n);
    solution.Resize(1, n);
    auto A = [&](std::int32_t i, std::int32_t j) -> float& { return matrix.data[std::size_t(j) + std::size_t(i) * n]; };

    for (std::int32_t line = 0; line < lineCount; ++line) {
        for (std::int32_t k = 0; k + 1 < n; ++k) {
            // The sum, not the mean, of the two diffusivities: averaging two solves asks for a
            // doubled step in each, which cancels the half.
            const float w = static_cast<float>(double(diffusivity(line, k)) + double(diffusivity(line, k + 1)));
            A(k, k + 1) = w;
            A(k + 1, k) = w;
        }
        if (n == 1) {
            // A single unknown has no neighbour: no coupling, the line stays as it is.
            A(0, 0) = c;
        } else {
            // Each row of the matrix sums to c, which keeps a constant line constant. The end rows
            // have one neighbour only, so nothing flows across the border.
            A(0, 0) = static_cast<float>(double(c) - double(A(0, 1)));
            for (std::int32_t k = 1; k < n - 1; ++k) {
                // The two stored couplings summed in double; one rounding, on the store.
                A(k, k) = static_cast<float>(double(c) - (double(A(k - 1, k)) + double(A(k, k + 1))));
            }
            A(n - 1, n - 1) = static_cast<float>(double(c) - double(A(n - 1, n - 2)));
        }
        for (std::int32_t k = 0; k < n; ++k)
            rhs.data[k] = rhsAt(line, k);
        SolveTridiagonal(matrix, solution, rhs);
        for (std::int32_t k = 0; k < n; ++k)
            store(line, k, solution.data[k]);
    }
}

} // namespace

void ComputeMixedTerm(FilterWorkspace& workspace)
{
    const FloatPlane& P = workspace.paddedInput;
    const TensorField& T = workspace.tensor;
    FloatPlane& M = workspace.mixedTerm;
    M.Resize(P.width - 2, P.height - 2);
    // Two central differences bring a factor of 1/2 each. With P = x * y around the pixel, d12 =
    // d21 = 0.5 and step 1, t1 to t4 are 1, -1, 1, -1, so M gains 4 * 0.25 = 1.
    const double a = static_cast<float>(0.25 * double(workspace.parameters.timeStep));

    for (std::int32_t y = 0; y < M.height; ++y) {
        const std::int32_t Y = y + 1;
        for (std::int32_t x = 0; x < M.width; ++x) {
            const std::int32_t X = x + 1;
            // Central differences of d21 along x times du/dy, and of d12 along y times du/dx.
            const double t1 = (double(P.at(X + 1, Y + 1)) - double(P.at(X + 1, Y - 1))) * double(T.at(X + 1, Y).d21);
            const double t2 = (double(P.at(X - 1, Y + 1)) - double(P.at(X - 1, Y - 1))) * double(T.at(X - 1, Y).d21);
            const double t3 = (double(P.at(X + 1, Y + 1)) - double(P.at(X - 1, Y + 1))) * double(T.at(X, Y + 1).d12);
            const double t4 = (double(P.at(X + 1, Y - 1)) - double(P.at(X - 1, Y - 1))) * double(T.at(X, Y - 1).d12);
            M.at(x, y) = static_cast<float>((((t1 - t2) + t3) - t4) * a + double(P.at(X, Y)));
        }
    }
}

void SolveRows(FloatPlane& output, FilterWorkspace& workspace)
{
    const TensorField& T = workspace.tensor;
    const FloatPlane& M = workspace.mixedTerm;
    SolveLines(
        M.height, M.width, workspace.parameters.timeStep,
        [&](std::int32_t y, std::int32_t k) { return T.at(k + 1, y + 1).d11; },
        [&](std::int32_t y, std::int32_t k) { return M.at(k, y); },
        [&](std::int32_t y, std::int32_t k, float v) { output.at(k, y) = v; });
}

void SolveColumns(FloatPlane& output, FilterWorkspace& workspace)
{
    const TensorField& T = workspace.tensor;
    const FloatPlane& M = workspace.mixedTerm;
    SolveLines(
        M.width, M.height, workspace.parameters.timeStep,
        [&](std::int32_t x, std::int32_t k) { return T.at(x + 1, k + 1).d22; },
        [&](std::int32_t x, std::int32_t k) { return M.at(x, k); },
        [&](std::int32_t x, std::int32_t k, float v) {
            output.at(x, k) = static_cast<float>(double(output.at(x, k)) + double(v));
        });
}

void SemiImplicitStep(FloatPlane& output, const FloatPlane& current, FilterWorkspace& workspace)
{
    output.Resize(current.width, current.height);
    ExtendBorders(BorderSpec::Uniform(1), current, workspace.paddedInput);
    ComputeMixedTerm(workspace);
    SolveRows(output, workspace);
    SolveColumns(output, workspace);
    // Averages the two solves and removes their factor -tau. With step 2 and a flat 100, each
    // solve gives -200, the sum is -400, and -0.25 brings back 100.
    output.Scale(static_cast<float>(-0.5 / double(workspace.parameters.timeStep)));
}

} // namespace sorvane
