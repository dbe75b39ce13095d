/*
 * Holds the command-line usage text, exported through the header as one constant, and the help
 * command that prints it; a bare "help" gets the text, anything more gets a parameter error.
 */
#include "internal/service/help.h"

#include "internal/pkg/logs/log.h"

namespace qor::service {

const char* const kUsageText =
    "Usage:\n"
    " qor-pkg command [options]\n"
    "\n"
    "\n"
    "Available Commands:\n"
    " -h, help\t\t\tShow this help message.\n"
    " -r, remove\t<package name> \tRemove installed package.\n"
    " -i, install \t<package name>\tInstall package. <package name> is not needed when install from local. \n"
    " -s, search\t<pattern>\tSearch in packages.\n"
    " -l, list\t\t\tList packages.\n"
    " -u, update\t\t\tUpdate remote package list to local.\n"
    " show\t\t<package name>  Show package details\n"
    " installed\t\t\tShow installed package list.\n"
    "\n"
    "\n"
    "Options:\n"
    " -d \t\t<filepath>\tInstall local package, available only after the '-i' or 'install' command, and "
    "<package name> is not needed after '-i' or 'install' command.\n"
    " -v \t\t<version>\tInstall package with specified version from remote app server, available only "
    "after the '-i' or 'install' command.\n"
    " --upgradable\t\t\tList upgradeable packages for installed packages, available only after the '-l' or "
    "'list' command.\n"
    " --without-progress\t\tInstall pacakge without progress\n"
    " -f \t\t\t\tShow the value of a specific attribute\n";

// args[0] is the command word, so a size above one means extra words: "qor-pkg help foo" gives two
// and prints the parameter error instead of the usage. Both paths return 0, so a wrong parameter
// still ends with status zero.
int Help(const Args& args) {
    if (args.size() > 1) {
        logs::Out("qor-pkg [help|-h] : Please enter the correct parameter\n");
    } else {
        logs::Out(kUsageText);
    }
    return 0;
}

}  // namespace qor::service
