#!/bin/sh
# Regenerates the reference copies from the plain filter sources. The copies
# differ from filter/*.cpp only in their namespace and in including
# ReferenceFilter.h, so the fast filter is always checked against the plain
# arithmetic, line by line. Run it only while filter/*.cpp hold the plain code.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
for f in StructureTensor DiffusionTensor Tridiagonal SemiImplicitStep; do
    sed -e 's@^namespace sorvane {@namespace sorvane::reference {@' \
        -e 's@^} // namespace sorvane$@} // namespace sorvane::reference@' \
        -e 's@^#include "filter/StructureTensor.h"@#include "reference/ReferenceFilter.h"@' \
        -e 's@^#include "filter/DiffusionTensor.h"@#include "reference/ReferenceFilter.h"@' \
        -e 's@^#include "filter/Tridiagonal.h"@#include "reference/ReferenceFilter.h"@' \
        -e 's@^#include "filter/SemiImplicitStep.h"@#include "reference/ReferenceFilter.h"@' \
        "$root/filter/$f.cpp" | awk '!(/^#include "reference\/ReferenceFilter.h"/ && seen++)' >"$here/Reference$f.cpp"
done
