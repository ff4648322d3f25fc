# Sourced by the scripts that need an X display of their own.
#
# start_virtual_display FOLDER [LOG]
#   Starts Xvfb on a display it picks itself (it writes the number to FOLDER/display through
#   descriptor 3) and waits up to 30 s until the display answers. Sets virtual_display (":N")
#   and virtual_display_pid; returns 1 when no display came up. Xvfb runs with -noreset:
#   otherwise it resets when its last client disconnects, and the readiness probe is such a
#   client, so a program connecting right after the probe could be refused.
start_virtual_display() {
    local folder=$1 log=${2:-/dev/null} attempt
    rm -f "$folder/display"
    Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3> "$folder/display" \
        > "$log" 2>&1 &
    virtual_display_pid=$!
    virtual_display=
    for attempt in $(seq 1 300); do
        if [[ -s $folder/display ]]; then
            virtual_display=:$(tr -d '[:space:]' < "$folder/display")
            DISPLAY=$virtual_display xdpyinfo > /dev/null 2>&1 && return 0
        fi
        sleep 0.1
    done
    virtual_display=
    return 1
}
