# bash completion for rasconv: commands, each command's options and their
# values, and file names by extension (Sun Raster for info, check and
# decode; PNG, PNM, JPEG and TIFF for encode; directories for --out-dir).
# Installed as share/bash-completion/completions/rasconv.

_rasconv_files() {
  # Files whose extension is one of $1 (case ignored), and directories.
  local IFS=$'\n' pattern="!*.@($1)"
  local nocase=0
  shopt -q nocasematch && nocase=1
  shopt -s extglob nocasematch
  COMPREPLY+=($(compgen -f -X "$pattern" -- "$cur") $(compgen -d -- "$cur"))
  ((nocase)) || shopt -u nocasematch
  compopt -o filenames 2>/dev/null
}

_rasconv() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()
  local raster='ras|rs|sun|rast|im1|im8|im24|im32'
  local images='png|pnm|ppm|pgm|pbm|pam|jpg|jpeg|jpe|tif|tiff'
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W 'info check decode encode --help --version' -- "$cur"))
    return
  fi
  local cmd=${COMP_WORDS[1]}
  case $prev in
    --out-dir|-o)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$cur"))
      return ;;
    --format|-f) COMPREPLY=($(compgen -W 'png pbm pgm ppm pam jpg tif' -- "$cur")); return ;;
    --depth|-d) COMPREPLY=($(compgen -W '1 4 8 24 32' -- "$cur")); return ;;
    --compression) COMPREPLY=($(compgen -W 'none deflate' -- "$cur")); return ;;
    --quality) COMPREPLY=($(compgen -W '50 75 85 90 95 100' -- "$cur")); return ;;
    --jobs|-j|--threads) COMPREPLY=($(compgen -W "1 2 4 $(nproc 2>/dev/null)" -- "$cur")); return ;;
    --png-level) COMPREPLY=($(compgen -W '0 1 2 3 4 5 6 7 8 9' -- "$cur")); return ;;
    --memory) COMPREPLY=($(compgen -W '512M 1G 2G 4G' -- "$cur")); return ;;
    --max-pixels) COMPREPLY=($(compgen -W '0 268435456 1073741824' -- "$cur")); return ;;
  esac
  local options
  case $cmd in
    info) options='--verbose --json --help' ;;
    check) options='--json --quiet --help' ;;
    decode) options='--out-dir --format --alpha --partial --quality --compression --png-level --threads --max-pixels --jobs --memory --no-clobber --force --quiet --help' ;;
    encode) options='--out-dir --depth --rle --exact --max-pixels --jobs --memory --no-clobber --force --quiet --help' ;;
    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  case $cmd in
    info|check) _rasconv_files "$raster" ;;
    decode)
      # The output of a single conversion may be any image name: after one
      # Sun Raster input, offer the output formats too.
      local i inputs=0
      for ((i = 2; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} != -* && ${COMP_WORDS[i-1]} != @(--out-dir|-o|--format|-f|--quality|--compression|--png-level|--threads|--max-pixels|--jobs|-j|--memory) ]] && ((inputs++))
      done
      [[ " ${COMP_WORDS[*]} " == *" --out-dir "* || " ${COMP_WORDS[*]} " == *" -o "* ]] && inputs=0
      if ((inputs == 1)); then _rasconv_files "$raster|$images"; else _rasconv_files "$raster"; fi ;;
    encode)
      local i inputs=0
      for ((i = 2; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} != -* && ${COMP_WORDS[i-1]} != @(--out-dir|-o|--depth|-d|--max-pixels|--jobs|-j|--memory) ]] && ((inputs++))
      done
      [[ " ${COMP_WORDS[*]} " == *" --out-dir "* || " ${COMP_WORDS[*]} " == *" -o "* ]] && inputs=0
      if ((inputs == 1)); then _rasconv_files "$raster|$images"; else _rasconv_files "$images"; fi ;;
  esac
}
complete -F _rasconv rasconv
