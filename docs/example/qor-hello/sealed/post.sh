# Run by qor-pkg with bash, as root, after dpkg -i of the inner package succeeded.
echo "qor-hello: post.sh, after dpkg -i"
