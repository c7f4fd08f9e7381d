#!/bin/bash
# Regenerates the reference copies from the plain filter sources of a git
# revision. The copies differ from those sources only in their namespace and in
# including ReferenceFilter.h, so the fast filter is always checked against the
# plain arithmetic, line by line. Since the public stages call the fast filter,
# the plain sources are read from REVISION (default: the last revision whose
# filter/*.cpp hold them); a fix to the plain arithmetic made after that goes
# into the copies here directly.
#
#   tests/reference/sync-from-filter.sh [REVISION]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
revision=${1:-90f5b20}
for f in StructureTensor DiffusionTensor Tridiagonal SemiImplicitStep; do
    sed -e 's@^namespace sorvane {@namespace sorvane::reference {@' \
        -e 's@^} // namespace sorvane$@} // namespace sorvane::reference@' \
        -e 's@^#include "filter/StructureTensor.h"@#include "reference/ReferenceFilter.h"@' \
        -e 's@^#include "filter/DiffusionTensor.h"@#include "reference/ReferenceFilter.h"@' \
        -e 's@^#include "filter/Tridiagonal.h"@#include "reference/ReferenceFilter.h"@' \
        -e 's@^#include "filter/SemiImplicitStep.h"@#include "reference/ReferenceFilter.h"@' \
        <(git -C "$root" show "$revision:filter/$f.cpp") | awk '!(/^#include "reference\/ReferenceFilter.h"/ && seen++)' >"$here/Reference$f.cpp"
done
