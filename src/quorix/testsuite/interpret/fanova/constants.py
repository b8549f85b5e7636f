"""Constants of the functional-ANOVA interpretation layer."""

# Kinds of term in an effect decomposition: item 1 keys the main-effect table,
# item 2 the interaction table.
EFFECT_NAME = ("intercept", "main_effect", "interaction")
