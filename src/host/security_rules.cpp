// The rule table: five ordered lists of detection rules. Order inside a list
// matters: a check reports the first rule of its list that matches.
#include "host/security.hpp"

namespace vorlu::security {
namespace {

using C = Category;

// ssrf_metadata: the host-name prefix of a cloud instance-metadata service is
// "metadata.google" (host metadata.google.internal).
constexpr Rule kPathRules[] = {
    {"path_traversal_dotdot", C::PathTraversal, R"re((?i)\.\.[/\\])re"},
    {"path_traversal_encoded", C::PathTraversal, R"re((?i)(%2e%2e[/\\%]|%252e%252e))re"},
    {"path_traversal_backslash", C::PathTraversal, R"re(\\\\)re"},
    {"null_byte", C::NullByte, R"re(\x00|%00)re"},
    {"etc_shadow", C::SensitiveFile, R"re((?i)/etc/(shadow|passwd|master\.passwd|sudoers))re"},
    {"etc_ssh", C::SensitiveFile, R"re((?i)/etc/ssh/)re"},
    {"ssh_keys", C::SensitiveFile, R"re((?i)(\.ssh/(id_|authorized_keys|known_hosts)|\.pem$))re"},
    {"env_files", C::SensitiveFile, R"re((?i)(\.env|\.envrc|\.env\.\w+)$)re"},
    {"git_directory", C::SensitiveFile, R"re((?i)/\.git(/|$))re"},
    {"proc_self", C::SensitiveFile, R"re((?i)/proc/self/)re"},
    {"windows_sam", C::SensitiveFile, R"re((?i)(\\system32\\config\\sam|\\repair\\sam))re"},
    {"docker_socket", C::SensitiveFile, R"re((?i)/var/run/docker\.sock)re"},
    {"kube_config", C::SensitiveFile, R"re((?i)(\.kube/config|/serviceaccount/token))re"},
    {"aws_credentials", C::SensitiveFile, R"re((?i)(\.aws/(credentials|config)))re"},
    {"glob_injection", C::DirectoryListing, R"re([*?])re"},
};

// Eight rules: six ShellUpload rules, then one SqlInjection and one CrossSiteScripting rule.
// Because the first match is reported, a text holding both "<?php" and "drop table" is reported as
// php_shell. Every pattern starts with (?i), so "EVAL (" matches eval\s*\( just as "eval(" does.
constexpr Rule kWriteRules[] = {
    {"php_shell", C::ShellUpload, R"re((?i)(<\?php|<\?=|eval\s*\(|system\s*\(|exec\s*\(|passthru\s*\(|shell_exec\s*\())re"},
    {"python_shell", C::ShellUpload, R"re((?i)(import\s+os\s*;|__import__|subprocess\.\w+|os\.system\s*\())re"},
    {"perl_shell", C::ShellUpload, R"re((?i)(#!/usr/bin/perl|use\s+socket))re"},
    {"jsp_shell", C::ShellUpload, R"re((?i)(runtime\.getruntime\(\)\.exec|processbuilder|<%@?\s*page))re"},
    {"bash_reverse", C::ShellUpload, R"re((?i)(/bin/(ba)?sh\s+-[ic]|/dev/tcp/|nc\s+(-e|-c)\s))re"},
    {"powershell_exec", C::ShellUpload, R"re((?i)(powershell\s+-e|invoke-expression|iex\s*\(|new-object\s+net\.))re"},
    {"sql_in_file", C::SqlInjection, R"re((?i)(drop\s+table|insert\s+into|update\s+\w+\s+set|delete\s+from|;\s*select\s))re"},
    {"xss_in_file", C::CrossSiteScripting, R"re((?i)(<script[\s>]|javascript\s*:|on(load|error|click|mouseover)\s*=))re"},
};

constexpr Rule kUrlRules[] = {
    {"ssrf_localhost", C::Ssrf, R"re((?i)(localhost|127\.0\.0\.\d|0\.0\.0\.0|\[::1?\]))re"},
    {"ssrf_private_a", C::Ssrf, R"re((?i)(10\.\d{1,3}\.\d{1,3}\.\d{1,3}))re"},
    {"ssrf_private_b", C::Ssrf, R"re((?i)(172\.(1[6-9]|2\d|3[01])\.\d{1,3}\.\d{1,3}))re"},
    {"ssrf_private_c", C::Ssrf, R"re((?i)(192\.168\.\d{1,3}\.\d{1,3}))re"},
    {"ssrf_link_local", C::Ssrf, R"re((?i)(169\.254\.\d{1,3}\.\d{1,3}))re"},
    {"ssrf_metadata", C::Ssrf, R"re((?i)(metadata\.google|169\.254\.169\.254|100\.100\.100\.200))re"},
    {"ssrf_file_proto", C::Ssrf, R"re((?i)^file://)re"},
    {"ssrf_gopher", C::Ssrf, R"re((?i)^gopher://)re"},
    {"ssrf_dict", C::Ssrf, R"re((?i)^dict://)re"},
    {"ssrf_decimal_ip", C::Ssrf, R"re((?i)https?://\d{8,10}(/|$))re"},
    {"ssrf_hex_ip", C::Ssrf, R"re((?i)https?://0x[0-9a-f]{4,}(/|$))re"},
    {"ssrf_octal_ip", C::Ssrf, R"re((?i)https?://0\d{2,}\.)re"},
    {"url_creds", C::CredentialLeak, R"re(://[^@/]+:[^@/]+@)re"},
    {"url_api_key", C::CredentialLeak, R"re((?i)(api[_-]?key|token|secret|password|passwd|auth)=[^&]{8,})re"},
    {"open_redirect", C::OpenRedirect, R"re((?i)(redirect|return|next|url|goto|target)\s*=\s*https?://)re"},
    {"url_traversal", C::PathTraversal, R"re((?i)(\.\./|%2e%2e%2f|\.\.%2f|%2e%2e/))re"},
};

// Sixty-two rules, grouped by category: SQL injection, cross-site scripting, command injection,
// LDAP, XXE, template injection, protocol smuggling, then a few further SQL rules at the end.
// Order decides which name and category a check reports. "' or '1'='1" is caught by sqli_or_true
// before sqli_tautology is tried, and "<script>" by xss_script_tag before xss_polyglot. Patterns
// without (?i) are case-sensitive: cmdi_ifs matches "${IFS}" but not "${ifs}".
constexpr Rule kPayloadRules[] = {
    {"sqli_or_true", C::SqlInjection, R"re((?i)(\bor\b\s+[\d']+\s*=\s*[\d']|'\s*or\s+'[^']*'\s*=\s*'[^']*'))re"},
    {"sqli_and_true", C::SqlInjection, R"re((?i)(\band\b\s+[\d']+\s*=\s*[\d']|'\s*and\s+'[^']*'\s*=\s*'[^']*'))re"},
    {"sqli_union", C::SqlInjection, R"re((?i)\bunion\s+(all\s+)?select\b)re"},
    {"sqli_stacked", C::SqlInjection, R"re((?i);\s*(select|insert|update|delete|drop|alter|create|exec|truncate)\b)re"},
    {"sqli_comment", C::SqlInjection, R"re((?i)('--|'#|'\s*/\*))re"},
    {"sqli_inline_comment", C::SqlInjection, R"re((?i)(s\s*/\*.*\*/\s*e\s*l|/\*.*\*/\s*select|select\s*/\*.*\*/))re"},
    {"sqli_mysql_version", C::SqlInjection, R"re((?i)/\*!\d{0,5}\s*(select|union|drop|insert|update|delete))re"},
    {"sqli_sleep", C::SqlInjection, R"re((?i)(sleep\s*\(\s*\d|waitfor\s+delay|benchmark\s*\(\s*\d|pg_sleep\s*\())re"},
    {"sqli_extractvalue", C::SqlInjection, R"re((?i)(extractvalue|updatexml|xmltype)\s*\()re"},
    {"sqli_hex", C::SqlInjection, R"re((?i)(0x[0-9a-f]{8,}|char\s*\(\s*\d+(\s*,\s*\d+)+\)))re"},
    {"sqli_schema", C::SqlInjection, R"re((?i)(information_schema|sys\.tables|sysobjects|pg_catalog|sqlite_master))re"},
    {"sqli_functions", C::SqlInjection, R"re((?i)(load_file\s*\(|into\s+(out|dump)file|utl_http))re"},
    {"sqli_tautology", C::SqlInjection, R"re((?i)(\b1\s*=\s*1\b|'[^']+'\s*=\s*'[^']+'\s*--|'\s*like\s*'))re"},
    {"sqli_quote_pairs", C::SqlInjection, R"re('\s*(;|--|#)\s*')re"},
    {"sqli_xp_cmdshell", C::SqlInjection, R"re((?i)xp_cmdshell)re"},
    {"sqli_conditional", C::SqlInjection, R"re((?i)(case\s+when\s+.+\s+then\s+|if\s*\(\s*(select|exists)))re"},
    {"xss_script_tag", C::CrossSiteScripting, R"re((?i)<script[\s>])re"},
    {"xss_script_close", C::CrossSiteScripting, R"re((?i)</script)re"},
    {"xss_event_handler", C::CrossSiteScripting, R"re((?i)\bon(load|error|click|mouseover|focus|blur|submit|change|input|keyup|keydown|mouseenter|mouseout|mousemove|dblclick|contextmenu|drag|drop|paste)\s*=)re"},
    {"xss_javascript_uri", C::CrossSiteScripting, R"re((?i)javascript\s*:)re"},
    {"xss_data_uri", C::CrossSiteScripting, R"re((?i)data\s*:\s*text/html)re"},
    {"xss_vbscript", C::CrossSiteScripting, R"re((?i)vbscript\s*:)re"},
    {"xss_svg_onload", C::CrossSiteScripting, R"re((?i)<svg[^>]+onload\s*=)re"},
    {"xss_img_onerror", C::CrossSiteScripting, R"re((?i)<img[^>]+onerror\s*=)re"},
    {"xss_iframe", C::CrossSiteScripting, R"re((?i)<iframe[\s>])re"},
    {"xss_object_embed", C::CrossSiteScripting, R"re((?i)<(object|embed|applet)[\s>])re"},
    {"xss_expression", C::CrossSiteScripting, R"re((?i)expression\s*\()re"},
    {"xss_import", C::CrossSiteScripting, R"re((?i)@import\s)re"},
    {"xss_base_tag", C::CrossSiteScripting, R"re((?i)<base[\s>])re"},
    {"xss_dom_sink", C::CrossSiteScripting, R"re((?i)(document\.(cookie|write|location|referrer)|window\.location|eval\s*\())re"},
    {"xss_innerhtml", C::CrossSiteScripting, R"re((?i)innerhtml\s*=)re"},
    {"xss_style_behavior", C::CrossSiteScripting, R"re((?i)(behavior\s*:|moz-binding\s*:|-ms-behavior\s*:))re"},
    {"xss_angular_expr", C::CrossSiteScripting, R"re(\{\{.*\}\})re"},
    {"xss_polyglot", C::CrossSiteScripting, R"re((?i)<[^\w]*s[^\w]*c[^\w]*r[^\w]*i[^\w]*p[^\w]*t)re"},
    {"cmdi_pipe", C::CommandInjection, R"re([|;`]\s*(cat|ls|id|whoami|uname|wget|curl|nc|ncat|bash|sh|cmd|powershell)\b)re"},
    {"cmdi_subshell", C::CommandInjection, R"re(\$\(\s*(cat|ls|id|whoami|uname|wget|curl)\b)re"},
    {"cmdi_backtick", C::CommandInjection, R"re(`[^`]*(cat|ls|id|whoami|uname|wget|curl)[^`]*`)re"},
    {"cmdi_semicolon", C::CommandInjection, R"re(;\s*(rm|mv|cp|chmod|chown|kill|shutdown|reboot|mkfs|dd)\b)re"},
    {"cmdi_ampersand", C::CommandInjection, R"re(&&\s*(rm|cat|wget|curl|bash|sh|python|perl|ruby)\b)re"},
    {"cmdi_newline", C::CommandInjection, R"re((%0a|%0d|\\n|\\r)\s*(cat|ls|id|whoami|rm)\b)re"},
    {"cmdi_reverse_shell", C::CommandInjection, R"re((?i)(/dev/tcp/|mkfifo|nc\s+-\w*e\s))re"},
    {"cmdi_brace", C::CommandInjection, R"re(\{[a-z,]+\}.*\b(bash|sh|cmd)\b)re"},
    {"cmdi_ifs", C::CommandInjection, R"re(\$\{IFS\}|\$\{PATH\}|\$\{HOME\})re"},
    {"cmdi_oneliner", C::CommandInjection, R"re((?i)(python[23]?\s+-c\s*'|ruby\s+-e\s*'|perl\s+-e\s*'))re"},
    {"ldap_wildcard", C::LdapInjection, R"re(\(\*\)|\*\)\(&)re"},
    {"ldap_injection", C::LdapInjection, R"re((?i)(\)\s*\(\s*\||\)\s*\(\s*&|\\[0-9a-f]{2}))re"},
    {"xxe_entity", C::XxeInjection, R"re((?i)(<!entity\s|<!doctype\s[^>]*(system|public)\s))re"},
    {"xxe_xinclude", C::XxeInjection, R"re((?i)(<xi:include|xmlns:xi\s*=))re"},
    {"xxe_parameter", C::XxeInjection, R"re((?i)(<!entity\s+%\s+\w+))re"},
    {"ssti_jinja", C::TemplateInjection, R"re(\{\{.*\}\})re"},
    {"ssti_mako", C::TemplateInjection, R"re((?i)(\$\{.*\}|<%.*%>))re"},
    {"ssti_freemarker", C::TemplateInjection, R"re((?i)(<#assign|<#if|<@|\$\{[^}]+\}))re"},
    {"ssti_erb", C::TemplateInjection, R"re(<%=.*%>)re"},
    {"ssti_twig", C::TemplateInjection, R"re(\{%[- ]*(if|for|set|include|block)\b)re"},
    {"ssti_velocity", C::TemplateInjection, R"re(#\s*(set|if|foreach|macro)\b)re"},
    {"http_smuggle", C::ProtocolSmuggling, R"re((?i)(transfer-encoding\s*:\s*chunked.*content-length|content-length.*transfer-encoding\s*:\s*chunked))re"},
    {"crlf_injection", C::ProtocolSmuggling, R"re((%0d%0a|\\r\\n)\s*(set-cookie|location|http/))re"},
    // The same parameter name given twice within 200 characters (matched by a
    // hand-written matcher: RE2 has no look-behind or back-reference).
    {"hpp_pollution", C::SqlInjection, R"re((?i)(?<!\w)(\w+)=.{1,200}&\1=)re"},
    {"sqli_no_space", C::SqlInjection, R"re((?i)(select\(|union\(select|from\(select))re"},
    {"sqli_comment_space", C::SqlInjection, R"re((?i)select(/\*.*\*/)+\w)re"},
    {"sqli_procedure", C::SqlInjection, R"re((?i)procedure\s+analyse\s*\()re"},
    {"sqli_oob_unc", C::SqlInjection, R"re((?i)load_file\s*\(\s*'\\\\\\\\)re"},
};

constexpr Rule kHeaderRules[] = {
    {"header_crlf", C::HeaderInjection, R"re((%0d|%0a|\\r|\\n))re"},
    {"header_injection", C::HeaderInjection, R"re((?i)(set-cookie|location|http/)\s*:)re"},
    {"header_xss", C::CrossSiteScripting, R"re((?i)(<script|javascript\s*:))re"},
    {"log_injection", C::LogInjection, R"re((%0d|%0a|\\r|\\n).*(info|warn|error|debug|fatal)\b)re"},
    {"log_ansi_escape", C::LogInjection, R"re(\x1b\[)re"},
    {"host_header", C::Ssrf, R"re((?i)^host:\s*(localhost|127\.|10\.|192\.168\.|172\.(1[6-9]|2\d|3[01])\.))re"},
    {"xff_spoof", C::Ssrf, R"re((?i)x-forwarded-for:\s*(127\.|10\.|192\.168\.))re"},
};

// These asserts pin the length of each list. Adding or removing a rule fails the build until the
// matching count here is updated, which keeps list edits deliberate.
static_assert(std::size(kPathRules) == 15);
static_assert(std::size(kWriteRules) == 8);
static_assert(std::size(kUrlRules) == 16);
static_assert(std::size(kPayloadRules) == 62);
static_assert(std::size(kHeaderRules) == 7);

}  // namespace

// Returns a view of one of the constexpr arrays above. The arrays have static storage, so the span
// stays valid for the whole program and nothing is copied or allocated. Callers get the rules in
// table order, which is the order first-match checks rely on.
std::span<const Rule> SecurityEngine::rules(RuleList list) {
  // Each named list maps to its own array. The switch has no default, so the compiler can warn
  // when a RuleList value is left unhandled.
  switch (list) {
    case RuleList::Path: return kPathRules;
    case RuleList::Write: return kWriteRules;
    case RuleList::Url: return kUrlRules;
    case RuleList::Payload: return kPayloadRules;
    case RuleList::Header: return kHeaderRules;
  }
  // Reached only for a RuleList value outside the five named ones, for example one cast from an
  // integer. The empty span means iterating it visits no rule.
  return {};
}

}  // namespace vorlu::security
