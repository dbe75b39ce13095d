# Layout: every tracked C++ source as clang-format lays it out (.clang-format at the root), every
# Result/Status function [[nodiscard]] and no include of a layer above (mk/source-check). Checks
# only; `clang-format -i FILE` puts a file right.
.PHONY: format-check

format-check:
	@mk/apt-need native clang-format
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
	mk/source-check
