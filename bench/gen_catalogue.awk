# Writes a catalogue of N applications (appcenter.json form) shaped like the test fixtures' catalogue:
# every text field filled, package names app-00001 ... in order.
#   awk -v N=20000 -f gen_catalogue.awk > appcenter.json
# With EXTRA='{...}' in the environment (one JSON object, taken as it is) and -v AT=K, that entry comes
# after the K-th generated one (after the last when AT is 0 or not given). -v ORIGIN=URL sets the
# origin (https://pkgcenter.test when not given).
# This is the tool's own compact form; bench/catalogue_form.py writes the same data in other forms.
BEGIN {
    EXTRA = ENVIRON["EXTRA"]
    if (ORIGIN == "")
        ORIGIN = "https://pkgcenter.test"
    printf "{\"origin\":\"%s\",\"categories\":[", ORIGIN
    for (k = 1; k <= 5; k++)
        printf "%s{\"id\":%d,\"name\":\"Category %d\",\"en_name\":\"Category %d\"}", (k > 1 ? "," : ""), k, k, k
    printf "],\"apps\":["
    for (i = 1; i <= N; i++) {
        num = sprintf("%05d", i)
        pkg = "app-" num
        desc = "The " pkg " application."
        printf "%s{\"id\":%d,\"package\":\"%s\",\"name\":\"App %s\",\"en_name\":\"App %s\",", (i > 1 ? "," : ""), i, pkg, num, num
        printf "\"description\":\"%s\",\"icon\":\"https://pkgcenter.test/icons/%s.png\",\"category_ids\":[%d],", desc, pkg, (i - 1) % 5 + 1
        printf "\"author\":\"Qorvix Team\",\"install_tip\":\"Restart the session after installing.\","
        printf "\"en_install_tip\":\"Restart the session after installing.\",\"en_description\":\"%s\",", desc
        printf "\"downloads\":%d,\"gui\":%s,\"desktop_default\":false,\"update_time\":\"2024-05-01 12:00:00\",", 100 + i, ((i - 1) % 2 == 0 ? "true" : "false")
        printf "\"app_version\":\"1.%d.%d\",\"minimum_qorvix_version\":\"2.0.0.0\",\"app_size\":%.1f,", i % 10, i % 7, 1.5 + (i - 1) % 100
        printf "\"install_interact\":false,\"run_as_root\":false,\"platform\":\"any-any-any\",\"is_installed\":\"\","
        printf "\"depends_apps\":[]}"
        if (EXTRA != "" && i == AT)
            printf ",%s", EXTRA
    }
    if (EXTRA != "" && AT == 0)
        printf "%s%s", (N > 0 ? "," : ""), EXTRA
    printf "]}"
}
