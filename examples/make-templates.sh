#!/bin/sh
# Remakes examples/templates.kivstore, the template store that kivhost print
# restores its table template from and kivhost graph its graph templates
# (platform/objects/graph_templates.cpp lists them), through kivhost's own save path.
#   examples/make-templates.sh [PATH-TO-KIVHOST]
set -e
here=$(cd "$(dirname "$0")" && pwd)
kivhost=${1:-$here/../build/default/bin/kivhost}
"$kivhost" templates "$here/templates.kivstore"
