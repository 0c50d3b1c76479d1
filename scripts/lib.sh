# Shared by the project's shell scripts; sourced, never run:
#
#   . "$(dirname "$0")/lib.sh"            (a script in scripts/)
#
# gives
#   step TEXT...             prints "== [Ns] TEXT", N the seconds since sourcing
#   fail TEXT...             prints "NAME: FAILED: TEXT" on standard error, exits 1
#   install_missing PKG...   installs with apt-get the Debian packages not yet
#                            installed (PKG:i386 adds the i386 architecture);
#                            without root nor password-less sudo, names them in
#                            one line and exits 1
#   wine_prefix DIR ARCH     a new Wine prefix in DIR/prefix (ARCH win32 or
#                            win64), started, with the environment exported
#   wine_stop                ends the prefix's Wine server (for a trap)
#   project_version          prints the version of CMakeLists.txt's project()
#                            (the script runs from the tree's top); fails
#                            where there is none: version=$(project_version)
#
# NAME is the script's file name without ".sh".
zel_script=$(basename "$0" .sh)
zel_started=$(date +%s)

step() {
    echo "== [$(( $(date +%s) - zel_started ))s] $*"
}

fail() {
    echo "$zel_script: FAILED: $*" >&2
    exit 1
}

# Prints the packages of "$@" that dpkg does not have installed.
zel_missing_packages() {
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            printf ' %s' "$p"
    done
}

install_missing() {
    missing=$(zel_missing_packages "$@")
    [ -n "$missing" ] || return 0
    if [ "$(id -u)" -eq 0 ]; then
        sudo=""
    elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
        sudo="sudo"
    else
        echo "$zel_script: needs Debian packages; as root run: apt-get install$missing" >&2
        exit 1
    fi
    step "installing:$missing"
    install_start=$(date +%s)
    case $missing in
        *:i386*)
            dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386 ;;
    esac
    $sudo apt-get update -qq
    # libjpeg62-turbo-dev is Debian's name; Ubuntu calls it libjpeg-turbo8-dev.
    # shellcheck disable=SC2086
    if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        $missing >/dev/null; then
        case $missing in
            *libjpeg62-turbo-dev*) ;;
            *) fail "apt-get install$missing" ;;
        esac
        missing=$(echo "$missing" | sed 's/libjpeg62-turbo-dev/libjpeg-turbo8-dev/g')
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            $missing >/dev/null || fail "apt-get install$missing"
    fi
    echo "installed in $(( $(date +%s) - install_start ))s"
}

wine_prefix() {
    WINEPREFIX="$1/prefix"
    WINEARCH=$2
    WINEDEBUG=-all
    WINEDLLOVERRIDES="mscoree,mshtml="
    HOME=${HOME:-$1}
    export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES HOME
    step "starting a $2 Wine prefix in $WINEPREFIX"
    wineboot -i >"$1/wineboot.log" 2>&1 || { cat "$1/wineboot.log"; fail "wineboot"; }
    wineserver -w
}

wine_stop() {
    wineserver -k >/dev/null 2>&1 || true
}

project_version() {
    zel_version=$(sed -n 's/^project(ZelJpegEncoder VERSION \([0-9.]*\).*/\1/p' \
        CMakeLists.txt 2>/dev/null) || zel_version=""
    [ -n "$zel_version" ] || fail "no version in CMakeLists.txt"
    echo "$zel_version"
}
