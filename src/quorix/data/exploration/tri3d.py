"""Three columns of a data set as a three-dimensional scatter."""

from __future__ import annotations

import qxcharts

from quorix.data.exploration._common import coloured_chart, sample_positions, scatter_3d_axes
from quorix.data.utils.preprocess import clean_nan_inf
from quorix.utils.calls import compiled, sorted_inputs
from quorix.utils.results import ValidationResult

__all__ = ["TRI3D"]


class TRI3D:
    """Three-variable scatter chart of a data set, optionally coloured by a fourth feature."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_tri_3d"

    @compiled(none_ok=("sample_size",), checks="eda_3d")
    def run(
        self,
        feature_x: str,
        feature_y: str,
        feature_z: str,
        feature_color: str = None,
        dataset: str = "main",
        sample_method: str = "random",
        sample_size: int = 1000,
        random_state: int = 0,
    ):
        """Draw three features as a three-dimensional scatter chart.

        Rows with a missing or infinite value in one of the three columns (or in the colour
        column) are left out.

        Parameters
        ----------
        feature_x : str
            Name of the feature on the x axis.
        feature_y : str
            Name of the feature on the y axis.
        feature_z : str
            Name of the feature on the z axis.
        feature_color : str, default=None
            Name of the feature that colours the points: a colour scale for a numerical
            feature, one colour per category for a categorical one; None draws all points
            alike.
        dataset : str, default="main"
            The data split: "main", "train", "test" or another split of the data set.
        sample_method : str, default="random"
            The sampling method; "random" is the only one.
        sample_size : int, default=1000
            Largest number of rows to draw, sampled at random when the split has more;
            None draws every row.
        random_state : int, default=0
            Seed of the row sampling.

        Returns
        -------
        ValidationResult
            - key: "data_tri_3d"
            - data: the name of the data set
            - inputs: the arguments of this call
            - options: the 3-D scatter chart

        Examples
        --------
        >>> result = ds.eda_3d(feature_x="temp", feature_y="hum", feature_z="cnt", feature_color="season")
        >>> result.plot()
        """
        inputs = sorted_inputs(
            feature_x=feature_x,
            feature_y=feature_y,
            feature_z=feature_z,
            feature_color=feature_color,
            dataset=dataset,
            sample_method=sample_method,
            sample_size=sample_size,
            random_state=random_state,
        )
        names = self.dataset.all_feature_names
        fidx1 = names.index(feature_x)
        fidx2 = names.index(feature_y)
        fidx3 = names.index(feature_z)
        data = self.dataset.get_data(dataset=dataset)
        subidx = sample_positions(data.shape[0], sample_size, random_state, sample_method)
        features_idx = [fidx1, fidx2, fidx3]
        if feature_color is not None:
            fidxc = names.index(feature_color)
            features_idx.append(fidxc)
        subdata = clean_nan_inf(data[subidx], clean_features=features_idx)
        x, y, z = subdata[:, fidx1], subdata[:, fidx2], subdata[:, fidx3]
        if feature_color is None:
            options = qxcharts.scatter3Dplot(x=x, y=y, z=z)
        else:
            feature_typec = self.dataset.all_feature_types[fidxc]
            options = coloured_chart(qxcharts.scatter3Dplot, feature_color, feature_typec, subdata[:, fidxc], x=x, y=y, z=z)
        scatter_3d_axes(options, feature_x, feature_y, feature_z)
        options.set_tooltip(precision=4)
        options = options.render()
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, options=options)
