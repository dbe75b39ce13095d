#!/bin/sh
echo "Hello from qor-hello 1.0.0"
