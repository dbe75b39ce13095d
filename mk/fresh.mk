# A fresh machine: make demo and make test in a new minimal Debian bookworm root (mk/fresh-check).
#   make fresh-check                    both, the whole suite included
#   make fresh-check FRESH_TEST=build   make test's set-up and build only
FRESH_TEST ?= all

.PHONY: fresh-check

# ccache: the root shares the machine's compiler cache (mk/fresh-check).
fresh-check:
	@mk/apt-need native mmdebstrap git ccache
	FRESH_TEST=$(FRESH_TEST) mk/fresh-check
