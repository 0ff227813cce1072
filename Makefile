# Convenience entry points; the build itself is CMake (see README.md).
.PHONY: layer coldstart

# The Lambda layer: dist/zelkor-extension-<arch>.zip
layer:
	bash packaging/layer.sh

# Cold-start figures of the layer's program, the Debian-linked build and a Go extension
coldstart:
	bash bench/coldstart.sh
