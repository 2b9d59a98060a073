# The image deploy/kubernetes-indexed-job.yaml runs, brisand:VERSION (the
# version src/base/program.h gives), built from this source tree with its
# own commands, on Debian 12 like the package:
#
#   podman build -t brisand:1.3.0 -f Containerfile .    (or docker build)
#
# The first stage installs the build's packages (tools/install-deps.sh),
# builds (make build) and makes the Debian package (make deb; dpkg-dev
# reads the libraries' package names off the binary); the second installs
# that package alone, so the image holds the program, its manual page and
# the libraries it links, and no compiler.
FROM debian:bookworm AS build
ARG JOBS=4
WORKDIR /src
COPY . .
RUN sh tools/install-deps.sh build \
    && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq dpkg-dev \
    && rm -rf build \
    && make build JOBS="$JOBS" \
    && make deb JOBS="$JOBS"

FROM debian:bookworm-slim
COPY --from=build /src/build/brisand_*.deb /tmp/
RUN apt-get update -qq \
    && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/brisand_*.deb \
    && rm -rf /tmp/brisand_*.deb /var/lib/apt/lists/* \
    && brisand --version
# The Job's commands run under /bin/sh with brisand on the PATH; the shared
# volume is mounted at /data.
WORKDIR /data
CMD ["brisand", "--help"]
