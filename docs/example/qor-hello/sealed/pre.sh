# Run by qor-pkg with bash, as root, before dpkg -i of the inner package; not in the archive's
# directory, so it refers to nothing by a relative path. A non-zero exit stops the install.
echo "qor-hello: pre.sh, before dpkg -i"
