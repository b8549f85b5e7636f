"""Tree diagrams of a fitted decision tree: the whole tree and one sample's decision path."""

from __future__ import annotations

import re

import numpy as np
import qxcharts
from sklearn.tree import export_graphviz

from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.labels import model_label
from quorix.utils.results import ValidationResult

__all__ = ["InterpretDecisionTree"]

_LABEL = 'label="'
_END = '"] ;'
_NODE = re.compile(r"^(\d+) \[label=")


def _decode(raw):
    # The export writes line breaks as the escape "\n" and keeps other characters as they
    # are; resolving the escapes byte-wise and reading the bytes back as UTF-8 keeps
    # characters outside ASCII intact.
    return raw.encode("utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")


def _labels(estimator, feature_names):
    """The export's label text of every node, by node number."""
    text = export_graphviz(estimator, feature_names=feature_names)
    labels = {}
    for line in text.split("\n"):
        if "value" not in line:
            continue
        match = _NODE.match(line)
        if match is None:
            continue
        start = line.find(_LABEL) + len(_LABEL)
        end = line.find(_END, start)
        labels[int(match.group(1))] = _decode(line[start:end])
    return labels


def _check_links(estimator):
    """Refuse child links that make no tree (a node reached twice, or a child outside the
    tree), before the export and the walk, which would otherwise go round for good; an
    estimator without the node arrays is left to the export's own error."""
    tree = getattr(estimator, "tree_", None)
    left = getattr(tree, "children_left", None)
    right = getattr(tree, "children_right", None)
    if left is None or right is None:
        return
    left, right = np.asarray(left), np.asarray(right)
    n = min(left.shape[0], right.shape[0])
    if n == 0:
        return
    seen = np.zeros(n, dtype=bool)
    stack = [0]
    while stack:
        node = stack.pop()
        if seen[node]:
            raise ValueError("estimator: its child links reach node %d twice, so it is not a tree." % node)
        seen[node] = True
        for child in (int(left[node]), int(right[node])):
            if child == -1:
                continue
            if not 0 <= child < n:
                raise ValueError("estimator: node %d has a child %d outside the tree's %d nodes." % (node, child, n))
            stack.append(child)


class InterpretDecisionTree:
    """Views of a fitted decision-tree model: its whole tree and one sample's path.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set (its ``feature_names`` label the split tests).
    model : object
        The model: its ``estimator`` is the fitted scikit-learn tree, and it offers
        ``decision_path`` and ``name``.
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model

    @staticmethod
    def _extract_tree_diagram(estimator, feature_names=None, display_nodes=None, highlight_color="yellow"):
        """Nested node dictionaries of a fitted tree for the tree chart.

        Parameters
        ----------
        estimator : sklearn tree estimator, or a list of them
            The fitted scikit-learn tree (a list gives one root per tree).
        feature_names : list of str, optional (default=None)
            Feature names of the data, written into the split tests.
        display_nodes : list of int, optional (default=None)
            The node ids to display; None displays all nodes.  With a list of trees, one
            collection of node ids per tree.
        highlight_color : str, optional (default="yellow")
            Colour of the lines of the displayed nodes; it has an effect only when
            ``display_nodes`` is given.

        Returns
        -------
        list of dict
            One root node per tree: "name" (the node's label), "id", "children" (when
            expanded) and "lineStyle" (when highlighted).
        """
        if isinstance(estimator, list):
            diagram = []
            for idx, tree in enumerate(estimator):
                nodes = display_nodes[idx] if display_nodes is not None else None
                diagram.extend(InterpretDecisionTree._extract_tree_diagram(tree, feature_names=feature_names,
                                                                          display_nodes=nodes,
                                                                          highlight_color=highlight_color))
            return diagram
        _check_links(estimator)
        labels = _labels(estimator, feature_names)
        children_left = estimator.tree_.children_left
        children_right = estimator.tree_.children_right

        def traversal(node, display_nodes=None, highlight_color="yellow"):
            if display_nodes is not None and node not in display_nodes:
                return {"name": labels[node], "id": str(node)}
            if display_nodes is None:
                highlight_color = {}
            result = {"name": labels[node], "id": str(node)}
            left, right = children_left[node], children_right[node]
            if left == -1 and right == -1:
                pass
            elif right == -1:
                result["children"] = [traversal(left, display_nodes=display_nodes, highlight_color=highlight_color)]
            elif left == -1:
                result["children"] = [traversal(right, display_nodes=display_nodes, highlight_color=highlight_color)]
            else:
                result["children"] = [
                    traversal(left, display_nodes=display_nodes, highlight_color=highlight_color),
                    traversal(right, display_nodes=display_nodes, highlight_color=highlight_color),
                ]
            if highlight_color != {}:
                result["lineStyle"] = {"color": highlight_color}
            return result

        return [traversal(0, display_nodes, highlight_color=highlight_color)]

    @staticmethod
    def _visualize_global_tree(model, feature_names):
        diagram = InterpretDecisionTree._extract_tree_diagram(estimator=model.estimator, feature_names=feature_names)
        return qxcharts.treeplot(tree_diagram=diagram).render()

    @staticmethod
    def _visualize_local_tree(model, feature_names, display_nodes):
        diagram = InterpretDecisionTree._extract_tree_diagram(estimator=model.estimator, feature_names=feature_names,
                                                             display_nodes=display_nodes)
        return qxcharts.treeplot(tree_diagram=diagram).render()

    @compiled
    def run_local_tree(self, dataset: str = "test", sample_index: int = 0):
        """Generate a visualization of the decision path for a specific sample through the decision tree.

        The path of the sample from the root to its leaf is expanded and highlighted;
        the other child of each node on the path is shown collapsed.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data split the sample comes from.
        sample_index : int, default=0
            Index of the sample within the chosen data set.

        Returns
        -------
        ValidationResult
            - key: "interpret_tree_local"
            - inputs: the arguments of this run
            - options: the tree chart of the decision path, drawn by the result's ``plot``

        Examples
        --------
        See the package's example gallery: interpretation of decision trees.
        """
        inputs = sorted_inputs(dataset=dataset, sample_index=sample_index)
        X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
        row = X[[sample_index]].astype(np.float32)
        path = self.model.decision_path(row)
        nodes = path.indices[path.indptr[0]:path.indptr[1]]
        options = self._visualize_local_tree(model=self.model, feature_names=self.dataset.feature_names,
                                             display_nodes=nodes)
        return ValidationResult(key="interpret_tree_local", inputs=inputs, options=options)

    @compiled
    def run_global_tree(self):
        """Generate a visualization of the complete decision tree model structure.

        Every node of the tree is shown expanded, down to its leaves.

        Returns
        -------
        ValidationResult
            - key: "interpret_tree_global"
            - data: name of the data set
            - model: name of the model
            - inputs: an empty dictionary
            - options: the tree chart, drawn by the result's ``plot``

        Examples
        --------
        See the package's example gallery: interpretation of decision trees.
        """
        inputs = {}
        options = self._visualize_global_tree(model=self.model, feature_names=self.dataset.feature_names)
        return ValidationResult(key="interpret_tree_global", data=self.dataset.name, model=model_label(self.model),
                                inputs=inputs, options=options)
