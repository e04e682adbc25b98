# Adds to a settings file the keys of the package's defaults that it lacks,
# at the end of their section (a missing section at the end of the file);
# every line the file has stays as it is. Section and key names are
# compared without case, as the tool reads them.
#   awk -v target=FILE -f merge-settings.awk FILE DEFAULTS > MERGED
function norm(s) { s = tolower(s); gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
function section_of(l) { sub(/^[ \t]*\[/, "", l); sub(/\].*$/, "", l); return norm(l) }
function key_of(l) { sub(/=.*/, "", l); return norm(l) }
FNR == NR {
    if ($0 ~ /^[ \t]*\[/) { sec = section_of($0); if (!(sec in last)) last[sec] = FNR; next }
    if ($0 ~ /^[ \t]*[;#]/ || index($0, "=") == 0) next
    have[sec, key_of($0)] = 1
    last[sec] = FNR
    next
}
FNR == 1 { sec = "" }
/^[ \t]*\[/ {
    sec = section_of($0)
    if (!(sec in last) && !(sec in header)) order[++sections] = sec
    header[sec] = $0
    next
}
/^[ \t]*[;#]/ || index($0, "=") == 0 { next }
{
    if ((sec, key_of($0)) in have) next
    if (sec in last) after[last[sec]] = after[last[sec]] $0 "\n"
    else added[sec] = added[sec] $0 "\n"
}
END {
    n = 0
    while ((getline line < target) > 0) {
        print line
        n++
        if (n in after) printf "%s", after[n]
    }
    for (i = 1; i <= sections; i++) { print header[order[i]]; printf "%s", added[order[i]] }
}
