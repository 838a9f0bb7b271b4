#!/usr/bin/env bash
# Trains the small models the model checks and the fuzzer start from, one of
# each kind SentencePiece has, into <out>:
#   unigram-nfkc   unigram with the default NFKC character map;
#   unigram-rules  unigram with a small map of our own rules, a denormalizer, and
#                  samples SentencePiece checks itself against when loading;
#   bpe-bytes      BPE with byte pieces;
#   word           word with user-defined symbols;
#   char           char, whitespace as suffix, extra whitespace kept.
# Usage: train_models.sh <spm_train> <corpus> <out>
set -euo pipefail
spm_train=$1 corpus=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"

train() {
  local name=$1
  shift
  "$spm_train" --input="$corpus" --model_prefix="$out/$name" --num_threads=2 --minloglevel=2 "$@" \
    >"$out/$name.log" 2>&1 || {
    cat "$out/$name.log" >&2
    echo "train_models: spm_train failed for $name" >&2
    exit 1
  }
}

train unigram-nfkc --model_type=unigram --vocab_size=200 --character_coverage=1.0
train unigram-rules --model_type=unigram --vocab_size=150 --character_coverage=1.0 \
  --normalization_rule_tsv="$here/normalization.tsv" --denormalization_rule_tsv="$here/denormalization.tsv" \
  --self_test_sample_size=3
train bpe-bytes --model_type=bpe --vocab_size=400 --character_coverage=0.98 --byte_fallback=true \
  --normalization_rule_name=identity
train word --model_type=word --vocab_size=100 --character_coverage=0.98 --normalization_rule_name=identity \
  --user_defined_symbols='<sep>,♪'
train char --model_type=char --vocab_size=100 --use_all_vocab=true --character_coverage=0.98 \
  --normalization_rule_name=identity --remove_extra_whitespaces=false --split_by_whitespace=false \
  --treat_whitespace_as_suffix=true
rm -f "$out"/*.vocab "$out"/*.log
