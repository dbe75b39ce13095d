/*
 * Entry point: hands the arguments to root::Execute and exits with its status.
 */
#include "cmd/root/root.h"

int main(int argc, char** argv) {
    return qor::root::Execute(argc, argv);
}
